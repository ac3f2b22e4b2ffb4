// The main road on the desktop: the real program under Xvfb in a temporary HOME, with Claude Code's
// hooks installed the way the settings install them, and the real Claude Code CLI (in a network
// namespace with only loopback, against a loopback Messages API) asking for a tool. The permission
// request reaches the program's hook socket and shows on the island as a card; a click on Allow
// lets the tool run, Deny keeps it from running, and a question is answered by a click on one of
// its options. Screenshots of the cards go to build/screenshots/ (approvals-*.png).
#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/claude_turn.hpp"
#include "e2e/page_layout.hpp"
#include "island/hooks.hpp"
#include "support/session_bus.hpp"
#include "support/temp_home.hpp"
#include "support/tree_paths.hpp"
#include "support/x_session.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using pimu::test::claude_cli;
using pimu::test::ClaudeTurn;
using pimu::test::Frame;
using pimu::test::frame_of;
using pimu::test::read_text;
using pimu::test::run_tool;
using pimu::test::trust_in_terminal;
using pimu::test::wait_until;

namespace {

const fs::path program = fs::path(pimu::test::binary_dir()) / "pimu";

bool have(const char* tool) {
    return std::system(("command -v " + std::string(tool) + " >/dev/null 2>&1").c_str()) == 0;
}

fs::path screenshot(const std::string& name, const Frame& area) {
    auto dir = fs::path(pimu::test::binary_dir()) / "screenshots";
    fs::create_directories(dir);
    auto file = dir / ("approvals-" + name + ".png");
    run_tool({"import", "-window", "root", "-crop",
              std::to_string(area.width) + "x" + std::to_string(area.height) + "+" + std::to_string(area.x) + "+" +
                  std::to_string(area.y),
              "+repage", file.string()});
    return file;
}

Json bash(const fs::path& marker) {
    return {{"command", "touch " + marker.string()}, {"description", "Make the marker"}};
}

constexpr int page_width = pimu::test::island_page_width, page_height = pimu::test::island_page_height;
using pimu::test::Button;
using pimu::test::Layout;

// The hook events Claude Code sends up to its permission request for `tool`, as the program
// forwards them to the island.
std::vector<Json> session_up_to_request(const fs::path& project, const std::string& tool, const Json& input) {
    Json base{{"session_id", "layout-session"}, {"cwd", project.string()}};
    auto event = [&](const char* name, Json extra) {
        Json e = base;
        e["hook_event_name"] = name;
        e.update(extra);
        return e;
    };
    return {event("SessionStart", {{"source", "startup"}}), event("UserPromptSubmit", {{"prompt", "do the task"}}),
            event("PreToolUse", {{"tool_name", tool}, {"tool_input", input}}),
            event("PermissionRequest", {{"tool_name", tool}, {"tool_input", input}, {"request_id", "1-1"}})};
}

// The island's buttons after each list of hook events, laid out by the built page in headless
// Chromium.
std::expected<std::vector<Layout>, std::string> card_layouts(const std::vector<std::vector<Json>>& sessions,
                                                             const fs::path& scratch) {
    Json cases = Json::array();
    for (const auto& events : sessions) {
        Json fired = Json::array();
        for (const auto& e : events)
            fired.push_back({{"event", "hook"}, {"payload", e}});
        cases.push_back({{"width", page_width}, {"height", page_height}, {"events", fired}});
    }
    return pimu::test::island_layouts(cases, scratch);
}

}  // namespace

class IslandApprovalsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        skip_reason = missing_peer();
        if (!skip_reason.empty())
            return;
        home = new pimu::test::TempHome();
        x = new pimu::test::XSession();
        bus = new pimu::test::SessionBus();
        ASSERT_FALSE(bus->address().empty()) << "dbus-daemon did not start";
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
        ::unsetenv("WAYLAND_DISPLAY");
        // The card layouts come from this build's pages.
        ::setenv("PIMU_ASSET_SERVER", (fs::path(pimu::test::binary_dir()) / "tests" / "pimu_asset_server").c_str(), 1);
        ::setenv("PIMU_WEB_OUT", (fs::path(pimu::test::binary_dir()) / "generated").c_str(), 1);
        // A compositor, so that the transparent window shows what lies behind it in the screenshots.
        run_tool({"xsetroot", "-solid", "#3a6ea5"});
        compositor = new pimu::test::Program({"xcompmgr"});
        pimu_program = new pimu::test::Program({program.string()}, home->path() / "pimu.out");

        // The program installs its hook program into the data folder and opens the hook socket at
        // start; Claude Code's hooks are then installed as the settings window does it.
        ASSERT_TRUE(wait_until([] { return fs::exists(home->data() / "run" / "pimu.sock"); }, 120s))
            << read_text(home->path() / "pimu.out") << log();
        ASSERT_TRUE(fs::exists(home->data() / "bin" / "pimu-hook"));
        pimu::test::install_claude_code_hooks();
        if (HasFatalFailure())
            return;

        island = pimu::test::visible_window("^Pimu$", 60s);
        ASSERT_FALSE(island.empty());
        ready = true;
    }

    static void TearDownTestSuite() {
        delete pimu_program;
        delete compositor;
        pimu_program = compositor = nullptr;
        ready = false;
        delete bus;
        delete x;
        delete home;
        bus = nullptr;
        x = nullptr;
        home = nullptr;
    }

    void SetUp() override {
        if (!skip_reason.empty())
            GTEST_SKIP() << skip_reason;
        ASSERT_TRUE(ready) << "the program did not come up";
    }

    // Clicks the button where the page put it, until the page has logged `heard` (a click that
    // lands within the card's guard time after the request appeared is ignored by design).
    static bool click_until(const Button& button, const std::string& heard) {
        auto frame = frame_of(island);
        if (!frame)
            return false;
        auto x = std::to_string(frame->x + button.x), y = std::to_string(frame->y + button.y);
        for (int attempt = 0; attempt < 4; ++attempt) {
            run_tool({"xdotool", "mousemove", x, y, "click", "1"});
            if (log_has(heard, 5s))
                break;
        }
        // Out of the island again, so that it folds as after any answer.
        run_tool({"xdotool", "mousemove", "960", "900"});
        return log().find(heard) != std::string::npos;
    }

    // Waits for the island to have taken request `id`: it acknowledges within the 0.8 s the hook
    // socket allows, or the socket logs that it gave the request back. Then the card opens, and
    // its screenshot is taken once the window has its open size.
    static void expect_card_shown(const std::string& id, const std::string& shot) {
        auto shown = "hook id=" + id + " shown on the island", missed = "hook id=" + id + " island never acknowledged";
        ASSERT_TRUE(wait_until(
            [&] {
                auto text = log();
                return text.find(shown) != std::string::npos || text.find(missed) != std::string::npos;
            },
            30s))
            << log();
        EXPECT_EQ(log().find(missed), std::string::npos) << "the island did not acknowledge the request\n" << log();
        std::optional<Frame> frame;
        EXPECT_TRUE(wait_until(
            [&] {
                frame = frame_of(island);
                return frame && frame->width == page_width && frame->height == page_height;
            },
            30s))
            << frame;
        if (frame)
            screenshot(shot, {frame->x, frame->y, frame->width, 240});
    }

    static std::string missing_peer() {
        if (!fs::exists(claude_cli))
            return "Claude Code is not installed (scripts/install-deps installs it into tools/)";
        for (const char* tool : {"Xvfb", "openbox", "xdotool", "xwininfo", "import", "node", "dbus-daemon", "script"})
            if (!have(tool))
                return std::string(tool) + " is not installed";
        if (!fs::exists("/usr/bin/chromium"))
            return "Debian's chromium is not installed (it lays out the island's cards)";
        if (std::system("unshare -n true 2>/dev/null") != 0)
            return "cannot make a network namespace here";
        return {};
    }

    static std::string log() { return read_text(home->data() / "pimu.log"); }
    static bool log_has(const std::string& text, std::chrono::milliseconds limit) {
        return wait_until([&] { return log().find(text) != std::string::npos; }, limit);
    }
    // The id of the newest permission request the hook socket registered after `from` bytes of log.
    static std::optional<std::string> request_after(std::size_t from, std::chrono::milliseconds limit) {
        std::optional<std::string> id;
        wait_until(
            [&] {
                auto text = log();
                std::smatch m;
                auto tail = text.size() > from ? text.substr(from) : std::string();
                if (std::regex_search(tail, m, std::regex(R"(hook PermissionRequest id=(\S+))")))
                    id = m[1];
                return id.has_value();
            },
            limit);
        return id;
    }

    static inline std::string skip_reason;
    static inline bool ready = false;
    static inline pimu::test::TempHome* home = nullptr;
    static inline pimu::test::XSession* x = nullptr;
    static inline pimu::test::SessionBus* bus = nullptr;
    static inline pimu::test::Program* pimu_program = nullptr;
    static inline pimu::test::Program* compositor = nullptr;
    static inline std::string island;
};

TEST_F(IslandApprovalsTest, AllowOnTheCardLetsTheToolRunAndDenyKeepsItFromRunning) {
    struct Case {
        std::string name, button, word;
        bool runs;
    };
    const std::vector<Case> cases{{"allow", "Allow", "allow", true}, {"deny", "Deny", "deny", false}};
    std::vector<std::vector<Json>> sessions;
    for (const auto& c : cases) {
        auto project = home->path() / c.name;
        sessions.push_back(session_up_to_request(project, "Bash", bash(project / "tool-ran")));
    }
    // Chromium lays the cards out before any turn starts: while a request waits for the island's
    // acknowledgement, nothing of the test's own competes with the program for the processors.
    auto layouts = card_layouts(sessions, home->path());
    ASSERT_TRUE(layouts) << layouts.error();

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        auto project = home->path() / c.name;
        auto marker = project / "tool-ran";
        auto from = log().size();
        ClaudeTurn turn(project, "Bash", bash(marker));
        const auto& layout = (*layouts)[i];
        EXPECT_EQ(layout.view, "approval");
        auto button = layout.find(c.button);
        ASSERT_TRUE(button) << layout.names();
        EXPECT_TRUE(button->hit) << c.button << " is covered";
        // "Always" is offered to Claude Code as well.
        EXPECT_TRUE(layout.find("Always")) << layout.names();

        auto id = request_after(from, 90s);
        ASSERT_TRUE(id) << log() << turn.transcript();
        expect_card_shown(*id, "approval-" + c.name);

        EXPECT_TRUE(click_until(*button, "ui  decide " + c.word + " req=" + *id)) << log();
        EXPECT_EQ(turn.exit_status(), 0) << turn.transcript();
        EXPECT_TRUE(log_has("hook id=" + *id + " answered " + c.word, 30s)) << log();
        EXPECT_EQ(fs::exists(marker), c.runs);
        // Refused, the model is told why; allowed, it gets the command's (empty) output.
        auto results = turn.tool_results();
        ASSERT_EQ(results.size(), 1u) << turn.transcript();
        EXPECT_EQ(results[0].find("Denied from the Pimu island.") != std::string::npos, !c.runs) << results[0];
    }
}

TEST_F(IslandApprovalsTest, QuestionIsAnsweredFromTheCard) {
    const Json input{{"questions",
                      {{{"question", "Which colour should the marker be?"},
                        {"header", "Colour"},
                        {"options",
                         {{{"label", "Teal"}, {"description", "A cool green-blue"}},
                          {{"label", "Amber"}, {"description", "A warm yellow-orange"}}}},
                        {"multiSelect", false}}}}};
    auto project = home->path() / "question";
    std::vector<std::vector<Json>> sessions{session_up_to_request(project, "AskUserQuestion", input)};
    // Laid out before the turn starts, as above.
    auto layouts = card_layouts(sessions, home->path());
    ASSERT_TRUE(layouts) << layouts.error();
    trust_in_terminal(project);
    auto from = log().size();
    ClaudeTurn turn(project, "AskUserQuestion", input, ClaudeTurn::Mode::terminal);
    const auto& layout = layouts->front();
    EXPECT_EQ(layout.view, "question");
    // The second option, so that a click that merely lands on the card would not pass.
    auto amber = layout.find("Amber");
    ASSERT_TRUE(amber) << layout.names();
    EXPECT_TRUE(amber->hit);
    EXPECT_TRUE(layout.find("Teal")) << layout.names();

    auto id = request_after(from, 90s);
    ASSERT_TRUE(id) << log() << turn.transcript();
    expect_card_shown(*id, "question");

    EXPECT_TRUE(click_until(*amber, "decision id=" + *id + " answered a question")) << log();
    EXPECT_TRUE(log_has("hook id=" + *id + " answered a question", 30s)) << log();
    // Claude Code hands the chosen label to the model as the tool's result.
    ASSERT_TRUE(wait_until([&] { return !turn.tool_results().empty(); }, 60s)) << turn.transcript();
    auto result = turn.tool_results().front();
    EXPECT_NE(result.find("Amber"), std::string::npos) << result;
    EXPECT_EQ(result.find("Teal"), std::string::npos) << result;
}
