// The program's log: pimu.log in the data folder, one older generation pimu.log.1.
// Lines are English and start with their area ("voice: ", "hook id=..."); secrets never go here.
#pragma once

#include <string>
#include <string_view>

namespace pimu {

// Appends "<YYYY-MM-DD HH:MM:SS> <message>\n". Never fails its caller: every error is swallowed.
// A log over 1,000,000 bytes is moved to pimu.log.1 before the line is written.
void append_log(std::string_view message);

inline constexpr std::size_t log_rotate_bytes = 1'000'000;

}  // namespace pimu
