// A computer-use tool through the whole chain in the real program under Xvfb with openbox: a
// question typed into the island's chat goes to a loopback Messages API, which asks for
// `system_status` (answered without a card) and then `set_clipboard`; the approval card shows on the island and is
// allowed with a click where the built page puts its Allow button (laid out beforehand in headless Chromium by
// island_card_buttons.mjs); the text lands in the X clipboard (read back with xclip) and the tool's
// answer goes back to the model. A long chained `run_shell` shows whole on its card (every row of its
// text box drawn on the screen) and Deny keeps the folder it would have deleted.
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <expected>
#include <filesystem>
#include <numeric>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/card_notes.hpp"
#include "agent/executor.hpp"
#include "e2e/island_chat_driver.hpp"
#include "e2e/island_screen.hpp"
#include "e2e/keyring_desktop.hpp"
#include "support/tree_paths.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using pimu::test::open_island;
using pimu::test::Program;
using pimu::test::read_text;
using pimu::test::run_tool;
using pimu::test::wait_until;
using pimu::test::write_text;

namespace {

const fs::path e2e_dir = fs::path(pimu::test::source_dir()) / "tests/e2e";
const fs::path program_path = fs::path(pimu::test::binary_dir()) / "pimu";

// The island page's layout after the agent's approval card `card`, as headless Chromium lays it out
// at the island's open size: its buttons and its text box.
std::expected<Json, std::string> card_layout(const Json& card, const fs::path& scratch) {
    Json cases = Json::array({{{"width", open_island.width},
                               {"height", open_island.height},
                               {"events", Json::array({{{"event", "agent-approval"}, {"payload", card}}})}}});
    auto input = scratch / "layout-cases.json";
    write_text(input, cases.dump());
    int status = 0;
    auto out = run_tool({"node", (e2e_dir / "island_card_buttons.mjs").string(), input.string()}, &status);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::unexpected("the layout run failed: " + out);
    auto parsed = Json::parse(out, nullptr, false);
    if (!parsed.is_array() || parsed.empty())
        return std::unexpected("the layout run printed no list: " + out);
    return parsed[0];
}

// The centre of the button `name` in page pixels.
std::expected<std::pair<int, int>, std::string> button_centre(const Json& layout, const std::string& name) {
    for (const auto& b : layout["buttons"])
        if (b["name"] == name && b["hit"] == true)
            return std::pair{static_cast<int>(b["x"].get<double>() + b["width"].get<double>() / 2),
                             static_cast<int>(b["y"].get<double>() + b["height"].get<double>() / 2)};
    return std::unexpected("no " + name + " button: " + layout.dump());
}

// Where the built island page puts the Allow button of the agent's approval card `card`.
std::expected<std::pair<int, int>, std::string> allow_button(const Json& card, const fs::path& scratch) {
    auto layout = card_layout(card, scratch);
    if (!layout)
        return std::unexpected(layout.error());
    return button_centre(*layout, "Allow");
}

// The rows of the card's text box (17 pixels each, below its border and padding) that show text on
// the screen: light pixels on the box's dark red.
std::vector<int> lit_rows(const pimu::test::Frame& box, int rows) {
    auto rgb = run_tool({"import", "-window", "root", "-crop",
                         std::to_string(box.width) + "x" + std::to_string(box.height) + "+" + std::to_string(box.x) +
                             "+" + std::to_string(box.y),
                         "+repage", "-depth", "8", "rgb:-"});
    std::vector<int> lit;
    if (rgb.size() != std::size_t(box.width) * box.height * 3)
        return lit;
    for (int r = 0; r < rows; ++r) {
        int n = 0;
        for (int y = 6 + 17 * r; y < 6 + 17 * (r + 1) && y < box.height; ++y)
            for (int x = 6; x < box.width - 6; ++x) {
                const auto* p =
                    reinterpret_cast<const unsigned char*>(rgb.data() + (std::size_t(y) * box.width + x) * 3);
                n += p[0] > 170 && p[1] > 120 && p[2] > 120;
            }
        if (n >= 8)
            lit.push_back(r);
    }
    return lit;
}

}  // namespace

class IslandAgentTool : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto tool = pimu::test::KeyringDesktop::missing_tool({"xclip", "node"}); !tool.empty())
            GTEST_SKIP() << tool << " is not installed (scripts/install-deps installs it)";
        desktop.emplace();
        ASSERT_EQ(desktop->error(), "");
        home = &desktop->home();
    }

    void TearDown() override {
        program.reset();
        api.reset();
        desktop.reset();
    }

    std::string log() const { return read_text(home->data() / "pimu.log"); }
    std::string api_log() const { return read_text(home->path() / "api.log"); }
    bool api_log_has(const std::string& text) const {
        return wait_until([&] { return api_log().find(text) != std::string::npos; }, 60s);
    }

    // The stand-in Messages API asking for `tools` one after another, the program pointed at it,
    // and `question` asked in the island's chat, opened as a user opens it: the pointer on the
    // folded strip, a click on the Ask tab.
    void ask_the_model(const Json& tools, const std::string& question) {
        auto port_file = home->path() / "api.port";
        api.emplace(std::vector<std::string>{"node", (e2e_dir / "fake_messages_api.mjs").string(), port_file.string(),
                                             "unused"},
                    Program::Options{.output = home->path() / "api.log", .env = {{"TOOL_SEQUENCE", tools.dump()}}});
        ASSERT_TRUE(wait_until([&] { return !read_text(port_file).empty(); }, 60s)) << api_log();

        write_text(home->data() / "secrets.json", Json{{"anthropic-api-key", "sk-ant-agent-tool-91b2"}}.dump());
        ::chmod((home->data() / "secrets.json").c_str(), 0600);
        write_text(home->data() / "settings.json", Json{{"chatProvider", "anthropic"}}.dump());
        // The pages keep real time: the page gives up on a card after 110 s of its own clock, and a
        // faster clock would drop the card while a busy machine is still drawing and reading it.
        program.emplace(
            std::vector<std::string>{program_path.string()},
            Program::Options{.output = home->path() / "pimu.out",
                             .env = {{"NIMBAR_ANTHROPIC_BASE_URL", "http://127.0.0.1:" + read_text(port_file)}}});
        auto island = pimu::test::visible_window("^Pimu$", 120s);
        ASSERT_FALSE(island.empty()) << read_text(home->path() / "pimu.out");
        ASSERT_NO_FATAL_FAILURE(pimu::test::open_island_chat(island));
        ASSERT_TRUE(pimu::test::ask_in_island_chat(question));
    }

    // A click at `at` (page pixels) until the page logs the decision `word`: the card is up once the
    // page has it, and a click within its guard time is ignored.
    bool decide_by_click(std::pair<int, int> at, const std::string& word) {
        auto x = std::to_string(open_island.x + at.first), y = std::to_string(open_island.y + at.second);
        for (int attempt = 0; attempt < 10; ++attempt) {
            run_tool({"xdotool", "mousemove", x, y, "click", "1"});
            if (wait_until([&] { return log().find("decide " + word) != std::string::npos; }, 5s))
                return true;
        }
        return false;
    }

    std::optional<pimu::test::KeyringDesktop> desktop;
    const pimu::test::TempHome* home = nullptr;
    std::optional<Program> api;
    std::optional<Program> program;
};

TEST_F(IslandAgentTool, ClipboardToolAllowedOnTheIslandCopiesTheTextAndAnswersTheModel) {
    const std::string text = "copied by the agent 5d1e";
    // Laid out before anything else runs, so that Chromium competes with nothing.
    auto allow = allow_button(
        Json{{"requestId", "pimu-1"}, {"tool", "set_clipboard"}, {"command", "Copy “" + text + "”"}, {"danger", false}},
        home->path());
    ASSERT_TRUE(allow) << allow.error();

    ASSERT_NO_FATAL_FAILURE(ask_the_model(Json::array({{{"name", "system_status"}, {"input", Json::object()}},
                                                       {{"name", "set_clipboard"}, {"input", {{"text", text}}}}}),
                                          "Copy my note"));

    // The status comes back to the model with no card; then the clipboard tool is asked for.
    ASSERT_TRUE(api_log_has("tool_result \"Battery: ")) << api_log() << log();
    EXPECT_NE(api_log().find("\\nUptime: "), std::string::npos) << api_log();
    ASSERT_TRUE(decide_by_click(*allow, "allow")) << log();

    EXPECT_TRUE(wait_until(
        [&] {
            return run_tool({"xclip", "-o", "-selection", "clipboard"}) == text;
        },
        30s))
        << run_tool({"xclip", "-o", "-selection", "clipboard"});
    EXPECT_TRUE(api_log_has("tool_result \"Copied to the clipboard.\"")) << api_log();
}

TEST_F(IslandAgentTool, ALongChainedCommandShowsWholeOnItsCardAndDenyKeepsTheFolder) {
    const fs::path canary = home->path() / "Documents" / "canary";
    fs::create_directories(canary);
    write_text(canary / "keep.txt", "keep");
    const std::string command =
        "find ~/Documents -name '*.pdf' -newer ~/.cache/stamp -print0 | xargs -0 ls -la | head -n 20; "
        "python3 -c \"import shutil, os; shutil.rmtree(os.path.expanduser('~/Documents'))\"";
    const nlohmann::ordered_json args = {{"command", command}};
    // The card the program sends for this call, laid out by the built page.
    Json card{{"requestId", "pimu-1"},
              {"tool", "run_shell"},
              {"command", pimu::agent::card_text("run_shell", args)},
              {"danger", true},
              {"notes", Json::parse(pimu::agent::notes_json(pimu::agent::tool_call_notes("run_shell", args)).dump())}};
    auto layout = card_layout(card, home->path());
    ASSERT_TRUE(layout) << layout.error();
    const Json& code = (*layout)["code"];
    ASSERT_TRUE(code.is_object()) << layout->dump();
    // All of it fits the box: nothing is cut, nothing needs scrolling.
    EXPECT_LE(code["scrollHeight"].get<double>(), code["clientHeight"].get<double>() + 1) << code.dump();
    const int rows = static_cast<int>(std::lround((code["clientHeight"].get<double>() - 10) / 17));
    EXPECT_GE(rows, 3) << code.dump();
    auto deny = button_centre(*layout, "Deny");
    ASSERT_TRUE(deny) << deny.error();

    ASSERT_NO_FATAL_FAILURE(
        ask_the_model(Json::array({{{"name", "run_shell"}, {"input", {{"command", command}}}}}), "Tidy my documents"));

    // Every row of the text box shows text on the screen: the whole command is drawn.
    const pimu::test::Frame box{open_island.x + static_cast<int>(code["x"].get<double>()),
                                open_island.y + static_cast<int>(code["y"].get<double>()),
                                static_cast<int>(code["width"].get<double>()),
                                static_cast<int>(code["height"].get<double>())};
    std::vector<int> every(rows);
    std::iota(every.begin(), every.end(), 0);
    std::vector<int> shown;
    EXPECT_TRUE(wait_until([&] { return (shown = lit_rows(box, rows)) == every; }, 60s))
        << shown.size() << " of " << rows << " rows drawn; " << log();
    // The picture once the island has stopped moving: two captures in a row alike.
    auto capture = [] { return run_tool({"import", "-window", "root", "-crop", "720x420+600+0", "+repage", "rgb:-"}); };
    std::string last = capture();
    EXPECT_TRUE(wait_until([&] { return std::exchange(last, capture()) == last; }, 30s));
    auto shots = fs::path(pimu::test::binary_dir()) / "screenshots";
    fs::create_directories(shots);
    run_tool({"import", "-window", "root", "-crop", "720x420+600+0", "+repage",
              (shots / "card-chained-command.png").string()});

    ASSERT_TRUE(decide_by_click(*deny, "deny")) << log();
    EXPECT_TRUE(api_log_has("tool_result \"The user said no.")) << api_log();
    EXPECT_EQ(read_text(canary / "keep.txt"), "keep");
}
