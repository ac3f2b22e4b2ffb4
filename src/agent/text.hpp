// Unicode text helpers shared by the agent's rules: lower-casing, white space, character counts.
// Texts are UTF-8; a character is one Unicode scalar value.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pimu::agent::text {

// Full Unicode lower-casing, independent of the user's language. Invalid UTF-8 comes back with
// U+FFFD in place of the bad bytes.
[[nodiscard]] std::string lower(std::string_view s);
// Whether the code point is in Unicode's White_Space set.
[[nodiscard]] bool is_white_space(char32_t c);
// Whether the code point is a letter or a number (Unicode Alphabetic, or a decimal digit, letter
// number or other number).
[[nodiscard]] bool is_alphanumeric(char32_t c);
// The text with the first character of each word upper-cased (full Unicode), the rest unchanged.
[[nodiscard]] std::string upper_first(std::string_view word);
// The text without White_Space characters at either end.
[[nodiscard]] std::string_view trim(std::string_view s);
// Number of characters.
[[nodiscard]] std::size_t length(std::string_view s);
// The first `n` characters (the whole text when it is shorter).
[[nodiscard]] std::string_view prefix(std::string_view s, std::size_t n);

// Whether the bytes are well-formed UTF-8.
[[nodiscard]] bool valid_utf8(std::string_view s);

// Decodes one character at `i` and advances `i`; a bad byte reads as U+FFFD and advances by one.
[[nodiscard]] char32_t next(std::string_view s, std::size_t& i);

}  // namespace pimu::agent::text
