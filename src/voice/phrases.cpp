/*
 * Decides what a transcript means to voice mode: whether it opens with the wake name, which
 * control phrase it is, whether the speaker was cut off, and what request text is left. Matching
 * runs on text that went through normalize, which drops bracketed parts, and simplify, which
 * leaves lower-case words, so the word tables are written in that form. control_action and
 * finish_text build on match_wake. clean_command and finish_text return normalized text, which
 * keeps case and punctuation. The split helpers return views, so the string they are given must
 * outlive the pieces.
 */
#include "voice/phrases.hpp"

#include <algorithm>
#include <vector>

#include <unicode/uchar.h>

#include "core/text.hpp"

namespace pimu::voice {

namespace {

constexpr std::array<std::string_view, 10> glued_greetings = {"okay", "hey", "hay", "hello", "hi",
                                                              "ok",   "he",  "ha",  "a",     "o"};
constexpr std::array<std::string_view, 9> greetings = {"hey", "hi", "hello", "ok", "okay", "hay", "he", "a", "yo"};
// Leaves out "he" and "a", which are common words: after those two only a full spelling of the
// name, or the name split in two, counts as a wake call.
constexpr std::array<std::string_view, 7> strong_greetings = {"hey", "hi", "hello", "ok", "okay", "hay", "yo"};
constexpr std::array<std::string_view, 7> wake_prefixes = {"okay", "hey", "hay", "hello", "hi", "ok", "he"};
// control_action drops these before it compares, so a control phrase that contained one of them
// could not match.
constexpr std::array<std::string_view, 4> fillers = {"ok", "okay", "now", "please"};
constexpr std::array<std::string_view, 53> connectors = {
    "a",      "an",   "the",  "and",   "or",    "but",  "to",   "of",   "for",  "in",     "on",
    "at",     "with", "my",   "me",    "some",  "this", "that", "open", "play", "launch", "start",
    "search", "find", "show", "tell",  "set",   "turn", "put",  "send", "call", "write",  "what",
    "whats",  "how",  "who",  "where", "when",  "why",  "is",   "are",  "can",  "could",  "please",
    "um",     "uh",   "like", "so",    "about", "from", "into", "up",   "down"};
constexpr std::array<std::string_view, 9> stock_whole = {"thank you",
                                                         "thank you very much",
                                                         "thanks for watching",
                                                         "thank you for watching",
                                                         "thanks",
                                                         "bye",
                                                         "you",
                                                         "please subscribe",
                                                         "subtitles by the amara org community"};
// Searched for anywhere inside a simplified sentence, so "sous titres" has a space where the
// written form has a hyphen.
constexpr std::array<std::string_view, 6> stock_contained = {"titrage",   "sous titres",  "radio canada",
                                                             "amara org", "subtitles by", "subtitled by"};

struct ControlRow {
    ControlAction action;
    std::string_view phrase;
};
// Phrases must stand as simplify leaves them: an apostrophe becomes a space, so "that's all" is
// listed as "that s all", and "thats all" covers a transcript without the apostrophe.
constexpr std::array<ControlRow, 39> control_table = {{
    {ControlAction::Stop, "stop"},
    {ControlAction::Stop, "wait"},
    {ControlAction::Stop, "quiet"},
    {ControlAction::Stop, "cancel"},
    {ControlAction::Stop, "enough"},
    {ControlAction::Stop, "stop it"},
    {ControlAction::Stop, "shut up"},
    {ControlAction::Stop, "hold on"},
    {ControlAction::Stop, "no stop"},
    {ControlAction::Stop, "be quiet"},
    {ControlAction::Stop, "stop stop"},
    {ControlAction::Stop, "stop that"},
    {ControlAction::Stop, "cancel it"},
    {ControlAction::Stop, "nevermind"},
    {ControlAction::Stop, "forget it"},
    {ControlAction::Stop, "never mind"},
    {ControlAction::Stop, "cancel that"},
    {ControlAction::Stop, "stop talking"},
    {ControlAction::Stop, "that s enough"},
    {ControlAction::Close, "done"},
    {ControlAction::Close, "close"},
    {ControlAction::Close, "go away"},
    {ControlAction::Close, "dismiss"},
    {ControlAction::Close, "close it"},
    {ControlAction::Close, "thats all"},
    {ControlAction::Close, "that s all"},
    {ControlAction::Close, "we re done"},
    {ControlAction::Mute, "mute"},
    {ControlAction::Mute, "sleep"},
    {ControlAction::Mute, "go to sleep"},
    {ControlAction::Mute, "don t listen"},
    {ControlAction::Mute, "stop listening"},
    {ControlAction::Repeat, "repeat"},
    {ControlAction::Repeat, "say again"},
    {ControlAction::Repeat, "come again"},
    {ControlAction::Repeat, "repeat that"},
    {ControlAction::Repeat, "say it again"},
    {ControlAction::Repeat, "say that again"},
    {ControlAction::Repeat, "what did you say"},
}};

template <std::size_t N>
bool in(const std::array<std::string_view, N>& list, std::string_view word) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

// Alphabetic or numeric (decimal, letter-like and other numbers), as the recogniser's words are.
bool is_alnum(char32_t c) {
    if (c < 0x80)
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    auto cp = static_cast<UChar32>(c);
    // Alphabetic is wider than the letter categories: it also takes in dependent vowel signs,
    // which are marks by category and would otherwise break a word apart.
    if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC))
        return true;
    auto category = u_charType(cp);
    return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

std::size_t char_count(std::string_view s) {
    return text::length(s);
}

// The non-empty pieces of a text split at single spaces.
std::vector<std::string_view> split_spaces(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= s.size()) {
        std::size_t end = s.find(' ', start);
        if (end == std::string_view::npos)
            end = s.size();
        // Two spaces in a row give an empty range here, which is skipped.
        if (end > start)
            out.push_back(s.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// The pieces of a text split at Unicode white space.
std::vector<std::string_view> split_white(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0, start = 0;
    bool in_word = false;
    while (i < s.size()) {
        // text::next moves i past the character, so its start is kept to end the word just before
        // the white space.
        std::size_t at = i;
        bool white = text::is_white_space(text::next(s, i));
        if (white && in_word) {
            out.push_back(s.substr(start, at - start));
            in_word = false;
        } else if (!white && !in_word) {
            start = at;
            in_word = true;
        }
    }
    if (in_word)
        out.push_back(s.substr(start));
    return out;
}

// A `from` at the end of the list gives an empty string. match_wake relies on this to answer ""
// for a bare "hey pimu", which differs from no match.
std::string join(const std::vector<std::string_view>& words, std::size_t from = 0) {
    std::string out;
    for (std::size_t k = from; k < words.size(); ++k) {
        if (!out.empty())
            out.push_back(' ');
        out.append(words[k]);
    }
    return out;
}

// The pieces point into `simplified`, so callers keep that string in a variable for as long as
// they use them.
std::vector<std::string_view> simple_words(const std::string& simplified) {
    return split_spaces(simplified);
}

// normalize has to run first: simplify turns brackets into spaces, after which the words inside
// them could no longer be told apart from speech.
std::string simple(std::string_view t) {
    return listen::simplify(listen::normalize(t));
}

// Looks at one byte, which is enough because the initial letters are ASCII. The text must already
// be lower case.
bool starts_with_initial(std::string_view s) {
    return !s.empty() && std::find(listen::names::initial_letters.begin(), listen::names::initial_letters.end(),
                                   s.front()) != listen::names::initial_letters.end();
}

}  // namespace

std::string_view control_word(ControlAction action) {
    switch (action) {
        case ControlAction::Stop:
            return "stop";
        case ControlAction::Close:
            return "close";
        case ControlAction::Mute:
            return "mute";
        case ControlAction::Repeat:
            return "repeat";
    }
    return "stop";
}

// No words at all is not unfinished, while a single word is, whatever it is. The punctuation test
// reads the raw text, since simplify removes the "…" and "," it looks for.
bool sounds_unfinished(std::string_view t) {
    std::string s = simple(t);
    auto words = simple_words(s);
    if (words.empty())
        return false;
    if (words.size() == 1)
        return true;
    if (in(connectors, words.back()))
        return true;
    // Trailing white space goes first; "…" or "," then says the speaker meant to go on.
    std::string_view rest = t;
    while (!rest.empty()) {
        std::size_t start = rest.size() - 1;
        // Steps back over UTF-8 continuation bytes (10xxxxxx) to the lead byte, so a white space
        // character of several bytes is decoded whole.
        while (start > 0 && (static_cast<unsigned char>(rest[start]) & 0xC0) == 0x80)
            --start;
        std::size_t j = start;
        if (!text::is_white_space(text::next(rest, j)))
            break;
        rest = rest.substr(0, start);
    }
    return rest.ends_with("…") || rest.ends_with(",");
}

}  // namespace pimu::voice

namespace pimu::voice::listen {

std::string normalize(std::string_view t) {
    std::string kept;
    kept.reserve(t.size());
    // Both bracket kinds share one counter, so nested parts go as a whole: "Turn (on [music]) off"
    // gives "Turn off". A closing bracket with nothing open is kept as text, and an opening one
    // that is never closed drops the rest.
    int depth = 0;
    for (char c : t) {
        // Brackets are ASCII, so a byte walk never splits a character that is kept.
        if (c == '(' || c == '[') {
            ++depth;
        } else if ((c == ')' || c == ']') && depth > 0) {
            --depth;
        } else if (depth == 0) {
            kept.push_back(c);
        }
    }
    auto words = split_white(kept);
    return join(words);
}

// A run of other characters becomes one space, and none is written at the start: "What's up?"
// gives "what s up". Text without letters or digits gives an empty string.
std::string simplify(std::string_view t) {
    std::string lowered = text::lower(t);
    std::string out;
    out.reserve(lowered.size());
    std::size_t i = 0;
    while (i < lowered.size()) {
        std::size_t at = i;
        char32_t c = text::next(lowered, i);
        if (is_alnum(c)) {
            out.append(lowered, at, i - at);
        } else if (!out.empty() && out.back() != ' ') {
            out.push_back(' ');
        }
    }
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

// Fills the distance table row by row and keeps two rows. `prev` holds the distances from the
// first i - 1 characters of `a` to each prefix of `b`, starting with the cost of inserting j
// characters.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    auto chars = [](std::string_view s) {
        std::vector<char32_t> out;
        out.reserve(s.size());
        for (std::size_t i = 0; i < s.size();)
            out.push_back(text::next(s, i));
        return out;
    };
    auto ca = chars(a), cb = chars(b);
    std::vector<std::size_t> prev(cb.size() + 1), row(cb.size() + 1);
    for (std::size_t j = 0; j <= cb.size(); ++j)
        prev[j] = j;
    for (std::size_t i = 1; i <= ca.size(); ++i) {
        row[0] = i;
        for (std::size_t j = 1; j <= cb.size(); ++j)
            row[j] = std::min({row[j - 1] + 1, prev[j] + 1, prev[j - 1] + (ca[i - 1] == cb[j - 1] ? 0 : 1)});
        std::swap(prev, row);
    }
    // The swap has left the last finished row in `prev`. When `a` is empty this is the starting
    // row, so the answer is the length of `b`.
    return prev[cb.size()];
}

bool is_assistant_name(std::string_view word) {
    std::string w = text::lower(word);
    if (in(names::spellings, w))
        return true;
    std::size_t n = char_count(w);
    // Accepts near misses that are not listed: "pimo" is one edit from "pimu" and passes, "bimo"
    // is two and does not. The lower bound shuts out three-letter words such as "piu", which are
    // also one edit away.
    return n >= 4 && n <= 6 && starts_with_initial(w) && edit_distance(w, names::name) <= 1;
}

std::optional<std::string> match_wake(std::string_view t) {
    std::string s = simple(t);
    auto words = simple_words(s);
    // A greeting glued to the name: "heypimu".
    for (std::size_t c = 0; c < std::min<std::size_t>(3, words.size()); ++c)
        for (auto greeting : glued_greetings) {
            if (!words[c].starts_with(greeting))
                continue;
            auto rest = words[c].substr(greeting.size());
            // "hidemo" splits into "hi" and "demo" and passes as a sound-alike. Rests under three
            // characters are refused before the name tests.
            if (char_count(rest) >= 3 && (is_assistant_name(rest) || in(names::sound_alikes, rest)))
                return join(words, c + 1);
        }
    for (std::size_t c = 0; c < std::min<std::size_t>(5, words.size()); ++c) {
        // Past the first word, the name must directly follow a greeting, so "call pimu" is no wake
        // call.
        if (c > 0 && !in(greetings, words[c - 1]))
            continue;
        bool strong = c > 0 && in(strong_greetings, words[c - 1]);
        auto w = words[c];
        bool spelled = in(names::spellings, w);
        // The weaker the evidence, the more context is asked for. A full spelling passes first or
        // after any listed greeting, so "a pimu" matches. A short form such as "pima" passes as
        // the first word or after a strong greeting, so "a pima" does not. An unlisted near miss
        // needs a strong greeting, and a sound-alike needs one and must be among the first three
        // words.
        if ((spelled && !in(names::short_forms, w)) || (strong && is_assistant_name(w)) || (spelled && c == 0) ||
            (c < 3 && strong && in(names::sound_alikes, w)))
            return join(words, c + 1);
        // The name split in two: "pi mu".
        if (c + 1 < words.size()) {
            std::string pair = std::string(w) + ' ' + std::string(words[c + 1]);
            // The space uses up the one edit is_assistant_name allows: "pi mu" is one edit from
            // "pimu" and matches, while "pi mo" is two and does not.
            if (pair.size() >= 4 && is_assistant_name(pair))
                return join(words, c + 2);
        }
    }
    return std::nullopt;
}

// The whole remaining phrase must equal a table row, so "stop the music" is no control phrase.
// "Hey Pimu, please stop now" leaves "please stop now", then "stop". The name is also dropped
// elsewhere, which makes "stop pimu" work without a wake match.
std::optional<ControlAction> control_action(std::string_view t) {
    auto woken = match_wake(t);
    std::string p = woken ? *woken : simple(t);
    std::vector<std::string_view> kept;
    for (auto w : split_spaces(p))
        if (!in(fillers, w) && !is_assistant_name(w))
            kept.push_back(w);
    std::string phrase = join(kept);
    for (const auto& row : control_table)
        if (row.phrase == phrase)
            return row.action;
    return std::nullopt;
}

// A possible wake call qualifies at any length. Other text needs at most 2.5 seconds of sound and
// one to five words, so an empty transcript does not qualify.
bool needs_second_pass(std::string_view t, double seconds) {
    if (looks_like_wake(t))
        return true;
    if (seconds > 2.5)
        return false;
    auto n = simple_words(simple(t)).size();
    return n >= 1 && n <= 5;
}

// Much looser than match_wake, because it judges the shape of the words and not the name itself:
// "play" passes by its first letter and length.
bool looks_like_wake(std::string_view t) {
    std::string s = simple(t);
    // At most three pieces: the first word, the second, and the rest.
    std::vector<std::string_view> pieces;
    std::string_view rest = s;
    for (int k = 0; k < 2; ++k) {
        auto space = rest.find(' ');
        if (space == std::string_view::npos)
            break;
        pieces.push_back(rest.substr(0, space));
        rest = rest.substr(space + 1);
    }
    // Runs even when there was no space, so there is at least one piece and front() is valid for
    // empty text. The third piece may hold several words, and its length then counts them all.
    pieces.push_back(rest);
    if (in(greetings, pieces.front()))
        return true;
    for (auto piece : pieces)
        if (piece.size() >= 3 && piece.size() <= 7 && starts_with_initial(piece))
            return true;
    auto first = pieces.front();
    // Catches a greeting glued to something unrecognised. Lengths here are in bytes.
    if (first.size() >= 5 && first.size() <= 10)
        for (auto prefix : wake_prefixes)
            if (first.starts_with(prefix))
                return true;
    return false;
}

// Walks the runs of letters and digits and cuts after the first one that is the name, along with
// everything before it. In "Hey Pimu, open Safari." the run "Hey" fails, "Pimu" matches, and the
// comma and space are skipped. Without a name the whole text comes back; with the name last, the
// result is empty.
std::string clean_command(std::string_view t) {
    std::string n = normalize(t);
    std::size_t i = 0;
    while (i < n.size()) {
        std::size_t at = i;
        if (!is_alnum(text::next(n, i)))
            continue;
        // A maximal run of letters and digits from `at`.
        std::size_t end = i;
        while (end < n.size()) {
            // Decodes ahead with a copy, so `end` moves only over characters that belong to the
            // run.
            std::size_t j = end;
            if (!is_alnum(text::next(n, j)))
                break;
            end = j;
        }
        if (is_assistant_name(std::string_view(n).substr(at, end - at))) {
            std::size_t after = end;
            while (after < n.size()) {
                std::size_t j = after;
                if (is_alnum(text::next(n, j)))
                    break;
                after = j;
            }
            return std::string(text::trim(std::string_view(n).substr(after)));
        }
        i = end;
    }
    return std::string(text::trim(n));
}

namespace {

// The sentences of a text, each ending after its sentence-end character; a last piece without one
// counts too.
std::vector<std::string_view> sentences(std::string_view n) {
    std::vector<std::string_view> out;
    std::size_t start = 0, i = 0;
    while (i < n.size()) {
        char32_t c = text::next(n, i);
        // U+0964 is the danda, the full stop of Hindi. Each dot of "..." closes a piece of its
        // own; finish_text drops the extra ones because their keys are empty.
        if (c == '.' || c == '!' || c == '?' || c == U'\u0964') {
            out.push_back(n.substr(start, i - start));
            start = i;
        }
    }
    if (start < n.size())
        out.push_back(n.substr(start));
    return out;
}

// Word loops ("set a timer set a timer") collapse to one round; single words never do.
std::string collapse_repeats(std::string_view sentence) {
    auto input = split_white(text::trim(sentence));
    // Words are compared in simplified form, so "timer," equals "timer", while the output keeps
    // the first round as it was written.
    std::vector<std::string> keys;
    keys.reserve(input.size());
    for (auto w : input)
        keys.push_back(simplify(w));
    std::vector<std::size_t> out;  // indexes into input
    std::size_t i = 0;
    while (i < input.size()) {
        out.push_back(i++);
        // Compares the last n words kept with the next n, longest round first. In "set a timer set
        // a timer" three words are kept, n = 3 matches and i jumps from 3 to 6. A doubled word
        // stays because n stops at 2, but "no no no no" counts as a two-word round and becomes "no
        // no".
        for (std::size_t n = std::min<std::size_t>(8, out.size()); n >= 2; --n) {
            auto repeats = [&] {
                // A round that breaks off early is not a repeat, so "set a timer set a" stays
                // whole.
                if (i + n > input.size())
                    return false;
                for (std::size_t k = 0; k < n; ++k)
                    if (keys[i + k] != keys[out[out.size() - n + k]])
                        return false;
                return true;
            };
            while (repeats())
                i += n;
        }
    }
    std::vector<std::string_view> words;
    for (auto k : out)
        words.push_back(input[k]);
    return join(words);
}

}  // namespace

std::string finish_text(std::string_view t) {
    std::string n = normalize(t);
    std::vector<std::string> seen_keys;
    std::vector<std::string> kept;
    for (auto sentence : sentences(n)) {
        std::string s = collapse_repeats(sentence);
        std::string key;
        // From the second key on, wake words are left out of the key: in "Open Safari. Hey Pimu,
        // open Safari." both keys are "open safari" and the second sentence goes. A later bare
        // "Hey Pimu." has an empty key and goes too.
        auto woken = seen_keys.empty() ? std::nullopt : match_wake(s);
        key = woken ? *woken : simplify(s);
        if (key.empty() || std::find(seen_keys.begin(), seen_keys.end(), key) != seen_keys.end())
            continue;
        seen_keys.push_back(key);
        // Here the whole sentence must match: "Thank you." is dropped, "Thank you for the help."
        // stays.
        if (in(stock_whole, key))
            continue;
        if (std::any_of(stock_contained.begin(), stock_contained.end(),
                        [&](std::string_view p) { return key.find(p) != std::string::npos; }))
            continue;
        kept.push_back(std::move(s));
    }
    std::string joined;
    for (const auto& s : kept) {
        if (!joined.empty())
            joined.push_back(' ');
        joined += s;
    }
    if (char_count(joined) <= request_max_chars)
        return joined;
    // Cuts at the limit and then back to the last space, so the request does not end in half a
    // word. A single word longer than the limit has no space and is cut at the limit itself.
    std::string_view head = text::prefix(joined, request_max_chars);
    auto space = head.rfind(' ');
    return std::string(space == std::string_view::npos ? head : head.substr(0, space));
}

}  // namespace pimu::voice::listen
