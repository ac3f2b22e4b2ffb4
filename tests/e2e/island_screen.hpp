// Where the real program's island sits on the end-to-end tests' 1920-wide screen, which window
// has the keyboard, and the island's chat opened as a user opens it.
#pragma once

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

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

// Opens the island's chat as a user does: the pointer comes to rest on the folded strip (once the
// greeting has passed), the island opens under it, and a click on the Ask tab shows the chat,
// which asks the window manager for the keyboard. Empty once the chat input can take keys, else
// what did not happen.
inline std::string open_chat(const std::string& island) {
    using namespace std::chrono_literals;
    if (!wait_until([&] { return frame_of(island) == folded_island; }, 120s)) {
        std::ostringstream out;
        out << "the island never folded: " << frame_of(island);
        return out.str();
    }
    run_tool({"xdotool", "mousemove", "960", "300"});
    run_tool({"xdotool", "mousemove", "960", "3"});
    if (!wait_until([&] { return frame_of(island) == open_island; }, 60s)) {
        std::ostringstream out;
        out << "the island never opened: " << frame_of(island);
        return out.str();
    }
    run_tool({"xdotool", "mousemove", std::to_string(open_island.x + ask_tab_x),
              std::to_string(open_island.y + ask_tab_y), "click", "1"});
    if (!wait_until([&] { return active_window() == island; }, 30s)) {
        std::ostringstream out;
        out << "the island never took the keyboard: active " << active_window() << " ("
            << run_tool({"xdotool", "getactivewindow", "getwindowname"}) << "), island " << island << " at "
            << frame_of(island);
        return out.str();
    }
    // The chat input takes the keys 120 ms of page time after the chat shows (6 ms at the tests'
    // page clock); nothing outside the page marks that moment, so a generous half second passes.
    std::this_thread::sleep_for(500ms);
    return {};
}

}  // namespace pimu::test
