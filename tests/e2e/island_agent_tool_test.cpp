// A computer-use tool through the whole chain in the real program under Xvfb with openbox: a
// question typed into the island's chat goes to a loopback Messages API, which asks for
// `system_status` (answered without a card) and then `set_clipboard`; the approval card shows on the island and is
// allowed with a click where the built page puts its Allow button (laid out beforehand in headless Chromium by
// island_card_buttons.mjs); the text lands in the X clipboard (read back with xclip) and the tool's
// answer goes back to the model.
#include <sys/wait.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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

// Where the built island page puts the Allow button of the agent's approval card `card`, in page
// pixels, as headless Chromium lays it out at the island's open size.
std::expected<std::pair<int, int>, std::string> allow_button(const Json& card, const fs::path& scratch) {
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
    for (const auto& b : parsed[0]["buttons"])
        if (b["name"] == "Allow" && b["hit"] == true)
            return std::pair{static_cast<int>(b["x"].get<double>() + b["width"].get<double>() / 2),
                             static_cast<int>(b["y"].get<double>() + b["height"].get<double>() / 2)};
    return std::unexpected("no Allow button: " + out);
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

    auto port_file = home->path() / "api.port";
    api.emplace(
        std::vector<std::string>{"node", (e2e_dir / "fake_messages_api.mjs").string(), port_file.string(), "unused"},
        Program::Options{
            .output = home->path() / "api.log",
            .env = {{"TOOL_SEQUENCE", Json::array({{{"name", "system_status"}, {"input", Json::object()}},
                                                   {{"name", "set_clipboard"}, {"input", {{"text", text}}}}})
                                          .dump()}}});
    ASSERT_TRUE(wait_until([&] { return !read_text(port_file).empty(); }, 60s)) << api_log();

    write_text(home->data() / "secrets.json", Json{{"anthropic-api-key", "sk-ant-agent-tool-91b2"}}.dump());
    ::chmod((home->data() / "secrets.json").c_str(), 0600);
    write_text(home->data() / "settings.json", Json{{"chatProvider", "anthropic"}}.dump());
    program.emplace(std::vector<std::string>{program_path.string()},
                    Program::Options{.output = home->path() / "pimu.out",
                                     .env = {{"NIMBAR_ANTHROPIC_BASE_URL", "http://127.0.0.1:" + read_text(port_file)},
                                             {"PIMU_PAGE_CLOCK_RATE", "20"}}});
    auto island = pimu::test::visible_window("^Pimu$", 120s);
    ASSERT_FALSE(island.empty()) << read_text(home->path() / "pimu.out");

    // The chat opened as a user opens it: the pointer on the folded strip, a click on the Ask tab.
    ASSERT_NO_FATAL_FAILURE(pimu::test::open_island_chat(island));
    ASSERT_TRUE(pimu::test::ask_in_island_chat("Copy my note"));

    // The status comes back to the model with no card; then the clipboard tool is asked for.
    ASSERT_TRUE(api_log_has("tool_result \"Battery: ")) << api_log() << log();
    EXPECT_NE(api_log().find("\\nUptime: "), std::string::npos) << api_log();
    // The card is up once the page has it; a click within its guard time is ignored, so the test
    // clicks until the page logs the decision.
    auto x = std::to_string(open_island.x + allow->first), y = std::to_string(open_island.y + allow->second);
    bool decided = false;
    for (int attempt = 0; attempt < 10 && !decided; ++attempt) {
        run_tool({"xdotool", "mousemove", x, y, "click", "1"});
        decided = wait_until([&] { return log().find("decide allow") != std::string::npos; }, 5s);
    }
    ASSERT_TRUE(decided) << log();

    EXPECT_TRUE(wait_until(
        [&] {
            return run_tool({"xclip", "-o", "-selection", "clipboard"}) == text;
        },
        30s))
        << run_tool({"xclip", "-o", "-selection", "clipboard"});
    EXPECT_TRUE(api_log_has("tool_result \"Copied to the clipboard.\"")) << api_log();
}
