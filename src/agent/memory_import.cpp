/*
 * Walks pasted Markdown once, line by line, carrying a current category that a heading replaces
 * and each accepted item copies. Lines that are not headings go to read_item, which peels off the
 * list marker and a bracketed date, or rejects the line as prose. The helpers pass views into the
 * caller's text; parse_import copies them into owned strings, so the input need only live until it
 * returns.
 */
#include "agent/memory_import.hpp"

#include <algorithm>
#include <string>

#include "core/text.hpp"

namespace pimu::agent::memory {

namespace {

using text::trim;

std::string_view strip_leading(std::string_view s, std::string_view chars) {
    while (!s.empty() && chars.find(s.front()) != std::string_view::npos)
        s.remove_prefix(1);
    return trim(s);
}

std::string_view strip_trailing(std::string_view s, char c) {
    while (!s.empty() && s.back() == c)
        s.remove_suffix(1);
    return trim(s);
}

std::string_view strip_stars(std::string_view s) {
    return strip_trailing(strip_leading(s, "*"), '*');
}

// "## 2. **About me**:" gives "About me".
std::string_view heading_text(std::string_view line) {
    std::string_view s = strip_leading(line, "#");
    // Stars come off twice because they may stand outside or inside the number: "**2. About me:**"
    // loses them here, "2. **About me**" in the last step.
    s = strip_stars(s);
    s = strip_trailing(s, ':');
    s = strip_leading(s, "0123456789.)");
    return strip_stars(s);
}

std::size_t word_count(std::string_view s) {
    std::size_t words = 0;
    bool in_word = false;
    for (std::size_t i = 0; i < s.size();) {
        bool space = text::is_white_space(text::next(s, i));
        if (!space && !in_word)
            ++words;
        in_word = !space;
    }
    return words;
}

bool names_a_category(std::string_view heading) {
    if (word_count(heading) > 3)
        return false;
    const auto& names = categories();
    return std::any_of(names.begin(), names.end(), [&](std::string_view name) {
        return name.size() == heading.size() &&
               std::equal(name.begin(), name.end(), heading.begin(), [](char a, char b) {
                   auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
                   return fold(a) == fold(b);
               });
    });
}

bool is_heading(std::string_view line) {
    if (line.starts_with('#'))
        return true;
    // Headings must be tested before list items: read_item would take the leading stars of
    // "**Career**" for list markers.
    if (line.size() > 1 && line.starts_with("**") && line.ends_with("**"))
        return true;
    return names_a_category(heading_text(line));
}

// Removes the run of "-", "*" and "•" at the start; false when there was none.
bool strip_list_marker(std::string_view& s) {
    static constexpr std::string_view bullet = "\u2022";
    std::size_t start = s.size();
    for (;;) {
        if (!s.empty() && (s.front() == '-' || s.front() == '*'))
            s.remove_prefix(1);
        else if (s.starts_with(bullet))
            s.remove_prefix(bullet.size());
        else
            break;
    }
    bool had = s.size() != start;
    s = trim(s);
    return had;
}

// The text after a bracketed date, without the dash or colon that separates them.
std::string_view after_separator(std::string_view s) {
    static constexpr std::string_view dashes[] = {"-", ":", "\u2013", "\u2014"};
    s = trim(s);
    // Repeats until a whole pass removes nothing, so a mixed run such as ":-" goes completely; a
    // space inside the run ends it.
    for (bool again = true; again;) {
        again = false;
        for (auto d : dashes) {
            if (s.starts_with(d)) {
                s.remove_prefix(d.size());
                again = true;
            }
        }
    }
    return trim(s);
}

struct Item {
    std::string_view date = "unknown";
    std::string_view text;
};

std::optional<Item> read_item(std::string_view line) {
    std::string_view body = line;
    bool marked = strip_list_marker(body);
    // Without a bracket, the marker alone decides whether the line is a fact or prose.
    if (!body.starts_with('['))
        return marked ? std::optional<Item>(Item{"unknown", body}) : std::nullopt;
    auto close = body.find(']', 1);
    if (close == std::string_view::npos)
        return Item{"unknown", body};
    std::string_view inside = trim(body.substr(1, close - 1));
    Item item{"unknown", after_separator(body.substr(close + 1))};
    // Checks the shape only: "2024-05-01" has ten bytes with a dash at index 4 and is kept, while
    // "May 2024" leaves the date "unknown". The size test comes first so that index 4 exists.
    if (inside.size() == 10 && inside[4] == '-')
        item.date = inside;
    return item;
}

}  // namespace

std::vector<Entry> parse_import(std::string_view input, std::string_view source) {
    std::vector<Entry> out;
    std::string category = "Notes";
    std::size_t pos = 0;
    // For "a\nb" pos runs 0, 2, 4: the last line has no LF, so pos steps past the size, which ends
    // the loop.
    while (pos <= input.size()) {
        auto end = input.find('\n', pos);
        std::string_view raw = input.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        pos = end == std::string_view::npos ? input.size() + 1 : end + 1;
        if (raw.ends_with('\r'))
            raw.remove_suffix(1);
        std::string_view line = trim(raw);
        // Only the fence lines are skipped; what stands between them is still read, so a fenced
        // export imports too.
        if (line.empty() || line.starts_with("```"))
            continue;
        if (is_heading(line)) {
            category = normalize_category(heading_text(line));
            continue;
        }
        auto item = read_item(line);
        // A rule such as "---" reads as markers with nothing after them and is dropped here.
        if (!item || item->text.empty())
            continue;
        out.push_back({category, std::string(text::prefix(item->text, max_text_chars)), std::string(item->date),
                       std::string(source)});
    }
    return out;
}

}  // namespace pimu::agent::memory
