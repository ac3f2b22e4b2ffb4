/*
 * Reduces a Markdown answer to one line of plain words. speakable_text walks the text line by
 * line, drops fenced code, and passes each other line through without_leaders and links_to_words
 * before removing the marks left inside it. What remains is joined with single spaces and cut by
 * first_chars, which counts code points so that no character is split.
 */
#include "voice/speakable.hpp"

#include "core/text.hpp"

namespace pimu::voice {

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// Headings, bullets and quotes: the leading run of blanks and "#", "*", "-", ">".
std::string_view without_leaders(std::string_view line) {
    std::size_t at = 0;
    while (at < line.size() &&
           (is_blank(line[at]) || line[at] == '#' || line[at] == '*' || line[at] == '-' || line[at] == '>'))
        ++at;
    return line.substr(at);
}

// Each "[words](address)" becomes "words"; a "[" without the rest of the pattern stays as it is.
std::string links_to_words(std::string_view line) {
    std::string out;
    std::size_t at = 0;
    while (at < line.size()) {
        if (line[at] == '[') {
            auto middle = line.find("](", at + 1);
            // Without a "](" the npos is passed on, so the one test below covers both missing
            // parts.
            auto close = middle == std::string_view::npos ? middle : line.find(')', middle + 2);
            if (close != std::string_view::npos) {
                out.append(line.substr(at + 1, middle - at - 1));
                at = close + 1;
                continue;
            }
        }
        out.push_back(line[at++]);
    }
    return out;
}

}  // namespace

std::string_view first_chars(std::string_view text, std::size_t n) {
    std::size_t at = 0;
    for (std::size_t count = 0; at < text.size(); ++count) {
        // Tested only at the start of a character, so the cut falls between two characters: one
        // character of "éa" is 2 bytes.
        if (count == n)
            return text.substr(0, at);
        ++at;
        // Continuation bytes belong to the character before them.
        while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
            ++at;
    }
    return text;
}

std::string speakable_text(std::string_view text) {
    std::string result;
    bool in_code = false;
    std::size_t at = 0;
    while (at <= text.size()) {
        auto end = text.find('\n', at);
        std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        // One past the size ends the loop; a position equal to the size still handles the empty
        // line after a final newline.
        at = end == std::string_view::npos ? text.size() + 1 : end + 1;
        if (text::trim_ascii(line).starts_with("```")) {
            // Opening and closing fences both flip the flag, so a fence left open silences the
            // rest of the text.
            in_code = !in_code;
            continue;
        }
        if (in_code)
            continue;
        std::string words = links_to_words(without_leaders(line));
        // Done after the links are resolved; marks inside words go too, so "a_b" is spoken as
        // "ab".
        std::erase_if(words, [](char c) { return c == '#' || c == '*' || c == '_' || c == '`'; });
        std::string_view kept = text::trim_ascii(words);
        if (!kept.empty()) {
            result.append(kept);
            result.push_back(' ');
        }
    }
    std::string_view whole = text::trim_ascii(result);
    std::string_view cut = first_chars(whole, speakable_max_chars);
    if (cut.size() < whole.size())
        return std::string(cut) + "\u2026";
    return std::string(whole);
}

}  // namespace pimu::voice
