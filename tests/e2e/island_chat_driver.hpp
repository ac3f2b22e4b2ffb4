// Driving the real program's island chat in the end-to-end tests: the loopback stand-ins of
// tests/e2e (node scripts that write their port to a file and log to another), and the island's
// Ask tab opened and typed into as a user does, with the pointer and the keyboard.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/island_screen.hpp"
#include "support/program.hpp"
#include "support/temp_home.hpp"
#include "support/tree_paths.hpp"
#include "support/wait.hpp"

namespace pimu::test {

inline const std::filesystem::path e2e_scripts = std::filesystem::path(pimu::test::source_dir()) / "tests/e2e";

// A loopback stand-in from tests/e2e run by node, its standard input a pipe to the test; its port
// once it listens, its log (standard error) for the checks and a failure's message.
class StandIn {
public:
    StandIn(const std::filesystem::path& folder, const std::string& script, const std::vector<std::string>& args,
            std::vector<std::pair<std::string, std::string>> env = {})
        : m_port_file(folder / (script + ".port")), m_log(folder / (script + ".log")) {
        std::vector<std::string> argv{"node", (e2e_scripts / script).string(), m_port_file.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        m_node.emplace(argv, Program::Options{.output = m_log, .env = std::move(env), .piped = true});
        wait_until([&] { return !read_text(m_port_file).empty(); }, std::chrono::seconds(60));
    }
    [[nodiscard]] bool listening() const { return !read_text(m_port_file).empty(); }
    [[nodiscard]] std::string address() const { return "http://127.0.0.1:" + read_text(m_port_file); }
    [[nodiscard]] std::string log() const { return read_text(m_log); }
    bool log_has(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
        return wait_until([&] { return log().find(text) != std::string::npos; }, limit);
    }
    // Lets a held answer go on.
    void release() {
        const char line = '\n';
        (void)::write(m_node->in(), &line, 1);
    }

private:
    std::filesystem::path m_port_file, m_log;
    std::optional<Program> m_node;
};

inline void type_text(const std::string& text) {
    run_tool({"xdotool", "type", "--delay", "40", text});
}
inline void press_key(const std::string& name) {
    run_tool({"xdotool", "key", name});
}

// The "WxH+X+Y" geometry of a screen rectangle, as import -crop takes it.
inline std::string crop_geometry(int width, int height, int x, int y) {
    return std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(x) + "+" + std::to_string(y);
}

inline void click_ask_tab() {
    run_tool({"xdotool", "mousemove", std::to_string(open_island.x + ask_tab_x),
              std::to_string(open_island.y + ask_tab_y), "click", "1"});
}

// Whether the open island is drawn under the Ask tab: most of the box around the tab is the
// island's dark header. A window at its open size may still draw nothing there: the page grows
// into it a moment later, or has folded back to its strip.
inline bool ask_tab_drawn() {
    auto crop = crop_geometry(60, 30, open_island.x + ask_tab_x - 30, open_island.y + ask_tab_y - 15);
    auto out = run_tool({"sh", "-c",
                         "import -window root -crop " + crop +
                             " +repage png:- | convert png:- -colorspace gray -threshold 20% -negate -format "
                             "'%[fx:round(100*mean)]' info:"});
    return std::atoi(out.c_str()) >= 50;
}

// Opens the island's chat as a user does: the pointer comes to rest on the folded strip (once the
// greeting has passed), the island opens under it, and once the Ask tab shows, a click on it shows
// the chat, which asks for the keyboard. The window takes its open size before its page has grown
// into it, and a pointer that moves on to where the tab will be leaves the island still growing,
// which folds again: the hand waits to see the tab, as a user does. A hand that sees the island
// stay folded, or fold again, leaves and comes again, and so does the test.
inline void open_island_chat(const std::string& island) {
    using namespace std::chrono_literals;
    ASSERT_TRUE(wait_until([&] { return frame_of(island) == folded_island; }, 120s)) << frame_of(island);
    auto arrive = [&] {
        for (int arrival = 0; arrival < 3; ++arrival) {
            if (arrival > 0 || frame_of(island) != open_island) {
                (void)wait_until([&] { return frame_of(island) == folded_island; }, 20s);
                run_tool({"xdotool", "mousemove", "960", "300"});
                run_tool({"xdotool", "mousemove", "960", "3"});
            }
            if (wait_until([&] { return frame_of(island) == open_island && ask_tab_drawn(); }, 20s))
                return true;
        }
        return false;
    };
    // The island asks the window manager for the keyboard when the chat shows. On a loaded
    // machine a click that comes before the page has reported its grown area passes through the
    // window, and the window manager may have given the island the keyboard all the same: a user
    // clicks again, and so does the test, here while no window has the keyboard and in each new
    // try of the typing below. A click that comes while the chat already shows leaves the keyboard
    // in its input.
    bool active = false;
    for (int click = 0; click < 3 && !active; ++click) {
        ASSERT_TRUE(arrive()) << "the island at " << frame_of(island) << " did not open to its Ask tab";
        click_ask_tab();
        active = wait_until([&] { return active_window() == island; }, 20s);
    }
    ASSERT_TRUE(active) << "active " << active_window() << ", island " << island << " at " << frame_of(island)
                        << (ask_tab_drawn() ? ", its Ask tab drawn" : ", its Ask tab not drawn");
}

// Types the text into the chat's input, which takes the keys a moment after the chat shows or an
// answer ends (timers of the page's own, which nothing outside the page sees): the text is typed,
// selected and copied until the clipboard shows the input holds it. Needs xclip. Each try waits
// long for the copy: on a busy machine the page may take seconds over the keys, and a try given up
// early would clear the input under the copy still on its way. A failure says what the clipboard
// held, which window had the keyboard and where it was.
inline ::testing::AssertionResult type_into_island_chat(const std::string& text) {
    using namespace std::chrono_literals;
    std::string copied;
    bool again = false;
    bool typed = wait_until(
        [&] {
            if (std::exchange(again, true))
                click_ask_tab();
            press_key("ctrl+a");
            press_key("BackSpace");
            type_text(text);
            press_key("ctrl+a");
            press_key("ctrl+c");
            return wait_until(
                [&] {
                    copied = run_tool({"xclip", "-o", "-selection", "clipboard"});
                    return copied == text;
                },
                20s);
        },
        90s);
    if (typed)
        return ::testing::AssertionSuccess();
    auto active = active_window();
    return ::testing::AssertionFailure() << "the chat's input did not take \"" << text << "\": the clipboard held \""
                                         << copied << "\"; the active window " << active << " is at "
                                         << frame_of(active);
}

// Types the question into the chat's input and sends it with Enter.
inline ::testing::AssertionResult ask_in_island_chat(const std::string& text) {
    auto typed = type_into_island_chat(text);
    if (typed)
        press_key("Return");
    return typed;
}

}  // namespace pimu::test
