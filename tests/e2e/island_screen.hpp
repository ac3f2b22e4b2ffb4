// Where the real program's island sits on the end-to-end tests' 1920-wide screen, and which window
// has the keyboard.
#pragma once

#include <string>

#include "support/program.hpp"
#include "support/x_session.hpp"

namespace pimu::test {

// The island open and folded to its strip; the Ask tab's centre in the open island.
inline const Frame open_island{600, 0, 720, 420};
inline const Frame folded_island{840, 0, 240, 6};
inline constexpr int ask_tab_x = 100, ask_tab_y = 20;

// The active window's id as xdotool prints it, or empty.
inline std::string active_window() {
    auto out = run_tool({"xdotool", "getactivewindow"});
    return out.substr(0, out.find('\n'));
}

}  // namespace pimu::test
