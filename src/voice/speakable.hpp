// Answer text made fit to be read aloud: no code, no Markdown marks, links reduced to their words,
// and short enough that a long answer does not talk for minutes.
#pragma once

#include <string>
#include <string_view>

namespace pimu::voice {

// Spoken answers are cut to this many characters, followed by "…".
inline constexpr std::size_t speakable_max_chars = 600;

[[nodiscard]] std::string speakable_text(std::string_view text);

// The first `n` characters (code points) of UTF-8 text; the whole text when it is shorter.
[[nodiscard]] std::string_view first_chars(std::string_view text, std::size_t n);

}  // namespace pimu::voice
