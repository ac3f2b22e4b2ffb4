// Text helpers of the chat: UTF-8 decoding with replacement, counting and cutting by Unicode
// scalar values, and splitting or trimming on Unicode white space. Texts are UTF-8 std::strings.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pimu::chat::text {

// Every invalid sequence (each maximal ill-formed subpart) becomes U+FFFD; valid text is unchanged.
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);

// Decodes (lossily) into scalar values, and encodes them back.
[[nodiscard]] std::u32string decode(std::string_view utf8);
[[nodiscard]] std::string encode(std::u32string_view scalars);

[[nodiscard]] std::size_t scalar_count(std::string_view utf8);
// The first `n` scalar values of the text (all of it when shorter).
[[nodiscard]] std::string first_scalars(std::string_view utf8, std::size_t n);

// Unicode White_Space property.
[[nodiscard]] bool is_white_space(char32_t c);
// Without leading and trailing white space.
[[nodiscard]] std::string trim(std::string_view utf8);
// The non-empty pieces between runs of white space.
[[nodiscard]] std::vector<std::string> split_whitespace(std::string_view utf8);

[[nodiscard]] std::string ascii_lower(std::string_view text);
[[nodiscard]] bool equals_ascii_ignore_case(std::string_view a, std::string_view b);

}  // namespace pimu::chat::text
