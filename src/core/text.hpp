// Text helpers for the whole program: UTF-8 checks and repair, Unicode lower-casing and white space,
// counting and cutting by characters. Texts are UTF-8 std::strings; a character is one Unicode
// scalar value.
//
// Two decoders live here on purpose. `next` (with `length` and `prefix`) is lenient: each bad byte
// reads as one U+FFFD, and what looks like a sequence is taken as one. `decode` (with `lossy_utf8`,
// `scalar_count` and `first_scalars`) follows Unicode's replacement practice: one U+FFFD for each
// maximal ill-formed subpart. They agree on valid text.
//
// The ASCII helpers are inline so that the hook program, which links none of this, shares them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pimu::text {

// ---- UTF-8 --------------------------------------------------------------------------------------

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
[[nodiscard]] bool valid_utf8(std::string_view s);
// Every invalid sequence (each maximal ill-formed subpart) becomes U+FFFD; valid text is unchanged.
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);

// Decodes (lossily) into scalar values, and encodes them back.
[[nodiscard]] std::u32string decode(std::string_view utf8);
[[nodiscard]] std::string encode(std::u32string_view scalars);
// Decodes one character at `i` and advances `i`; a bad byte reads as U+FFFD and advances by one.
[[nodiscard]] char32_t next(std::string_view s, std::size_t& i);

// Number of characters, each bad byte counted as one.
[[nodiscard]] std::size_t length(std::string_view s);
// The first `n` characters (the whole text when it is shorter), cut as `next` reads them.
[[nodiscard]] std::string_view prefix(std::string_view s, std::size_t n);
// Number of scalar values as `decode` reads them.
[[nodiscard]] std::size_t scalar_count(std::string_view utf8);
// The first `n` scalar values of the text (all of it when shorter), made valid.
[[nodiscard]] std::string first_scalars(std::string_view utf8, std::size_t n);

// ---- Unicode white space and case -----------------------------------------------------------------

// Whether the code point is in Unicode's White_Space set.
[[nodiscard]] bool is_white_space(char32_t c);
// Whether the code point is a letter or a number (Unicode Alphabetic, or a decimal digit, letter
// number or other number).
[[nodiscard]] bool is_alphanumeric(char32_t c);
// The text without White_Space characters at either end; bad bytes are kept as they are.
[[nodiscard]] std::string_view trim(std::string_view s);
// The text made valid (`lossy_utf8`) and without White_Space characters at either end.
[[nodiscard]] std::string trim_lossy(std::string_view utf8);
// The non-empty pieces between runs of white space, made valid.
[[nodiscard]] std::vector<std::string> split_whitespace(std::string_view utf8);

// Full Unicode lower-casing, independent of the user's language. Invalid UTF-8 comes back with
// U+FFFD in place of the bad bytes.
[[nodiscard]] std::string lower(std::string_view s);
// The text with the first character upper-cased (full Unicode), the rest unchanged.
[[nodiscard]] std::string upper_first(std::string_view word);

// ---- ASCII ----------------------------------------------------------------------------------------

// C's blanks (std::isspace in the "C" locale): space, \t, \n, \v, \f and \r.
inline constexpr std::string_view ascii_blanks = " \t\n\v\f\r";

// The text without any of `blanks` at either end. Protocol fields and file lines that are not
// free text are trimmed with this; each caller names its set when it is not C's.
[[nodiscard]] constexpr std::string_view trim_ascii(std::string_view s, std::string_view blanks = ascii_blanks) {
    const auto first = s.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return {};
    return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// A..Z to a..z; every other byte unchanged.
[[nodiscard]] inline std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

[[nodiscard]] inline bool equals_ascii_ignore_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

}  // namespace pimu::text
