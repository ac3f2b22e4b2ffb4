// The island's chat in the real program under Xvfb with openbox, in a temporary HOME with GNOME
// Keyring on a private session bus: a question typed into the island's Ask tab with xdotool is
// answered by a loopback Messages API, shown in the island (copied from its answer with the
// keyboard and read back from the clipboard) and saved in the chats folder, and a second question
// continues the same chat. With a model server of the user's own (a loopback stand-in streaming
// server-sent events), the half-streamed answer shows in the island before the answer is done:
// stopped there, the island keeps the streamed text. Screenshots go to build/screenshots/
// (island-chat-*.png).
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/island_screen.hpp"
#include "e2e/keyring_desktop.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using pimu::test::open_island;
using pimu::test::Program;
using pimu::test::read_text;
using pimu::test::run_tool;
using pimu::test::shell_quoted;
using pimu::test::wait_until;
using pimu::test::write_text;

namespace {

const fs::path e2e_dir = fs::path(PIMU_SOURCE_DIR) / "tests/e2e";
const fs::path program_path = fs::path(PIMU_BINARY_DIR) / "pimu";

void screenshot(const std::string& name) {
    auto dir = fs::path(PIMU_BINARY_DIR) / "screenshots";
    fs::create_directories(dir);
    run_tool({"import", "-window", "root", "-crop", "720x420+600+0", "+repage",
              (dir / ("island-chat-" + name + ".png")).string()});
}

std::string clipboard() {
    return run_tool({"xclip", "-o", "-selection", "clipboard"});
}

// A loopback stand-in from tests/e2e run by node, its standard input a pipe to the test; its port
// once it listens, its log (standard error) for the checks and a failure's message.
class StandIn {
public:
    StandIn(const fs::path& folder, const std::string& script, const std::vector<std::string>& args,
            std::vector<std::pair<std::string, std::string>> env = {})
        : m_port_file(folder / (script + ".port")), m_log(folder / (script + ".log")) {
        std::vector<std::string> argv{"node", (e2e_dir / script).string(), m_port_file.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        m_node.emplace(argv, Program::Options{.output = m_log, .env = std::move(env), .piped = true});
        wait_until([&] { return !read_text(m_port_file).empty(); }, 60s);
    }
    [[nodiscard]] std::string address() const { return "http://127.0.0.1:" + read_text(m_port_file); }
    [[nodiscard]] std::string log() const { return read_text(m_log); }
    bool log_has(const std::string& text, std::chrono::milliseconds limit = 60s) const {
        return wait_until([&] { return log().find(text) != std::string::npos; }, limit);
    }
    // Lets a held answer go on.
    void release() {
        const char line = '\n';
        (void)::write(m_node->in(), &line, 1);
    }

private:
    fs::path m_port_file, m_log;
    std::optional<Program> m_node;
};

}  // namespace

class IslandChat : public ::testing::Test {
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
        desktop.reset();
    }

    // Starts the program with its settings file and, for the Messages API, its endpoint.
    void start(const Json& settings, std::vector<std::pair<std::string, std::string>> env) {
        write_text(home->data() / "settings.json", settings.dump());
        // The pages run 20 times as fast as real time, so that the greeting and the rest after it
        // pass in seconds (the back end keeps real time).
        env.emplace_back("PIMU_PAGE_CLOCK_RATE", "20");
        program.emplace(std::vector<std::string>{program_path.string()},
                        Program::Options{.output = home->path() / "pimu.out", .env = std::move(env)});
        island = pimu::test::visible_window("^Pimu$", 120s);
        ASSERT_FALSE(island.empty()) << read_text(home->path() / "pimu.out");
    }

    void open_chat() { ASSERT_EQ(pimu::test::open_chat(island), ""); }

    static void type(const std::string& text) { run_tool({"xdotool", "type", "--delay", "40", text}); }
    static void key(const std::string& name) { run_tool({"xdotool", "key", name}); }

    // Copies the last answer with its Copy button, reached from the chat input with the keyboard
    // (back over the model, new-chat and history buttons and the answer's Remember), and reads the
    // clipboard until it holds `want` (each test has a display of its own: nothing was copied
    // before).
    static bool copied_answer_is(const std::string& want) {
        for (int i = 0; i < 5; ++i)
            key("shift+Tab");
        key("Return");
        return wait_until([&] { return clipboard() == want; }, 10s);
    }

    // The one saved chat file's parsed content, once there is one holding `turns` turns.
    std::optional<Json> saved_chat(std::size_t turns) {
        std::optional<Json> found;
        wait_until(
            [&] {
                std::error_code ec;
                std::vector<fs::path> files;
                for (const auto& f : fs::directory_iterator(home->data() / "chats", ec))
                    files.push_back(f.path());
                if (files.size() != 1)
                    return false;
                auto chat = Json::parse(read_text(files[0]), nullptr, false);
                if (!chat.is_object() || !chat["turns"].is_array() || chat["turns"].size() != turns)
                    return false;
                found = chat;
                return true;
            },
            60s);
        return found;
    }

    std::string log() const { return read_text(home->data() / "pimu.log"); }

    std::optional<pimu::test::KeyringDesktop> desktop;
    const pimu::test::TempHome* home = nullptr;
    std::optional<Program> program;
    std::string island;
};

TEST_F(IslandChat, TypedQuestionIsAnsweredShownSavedAndContinued) {
    const std::string api_key = "sk-ant-island-chat-7f3c";
    const std::string answer = "The answer is **forty-two**.\n\n- first\n- second";
    StandIn api(home->path(), "fake_messages_api.mjs", {"unused"}, {{"ANSWER_TEXT", answer}});
    ASSERT_FALSE(read_text(home->path() / "fake_messages_api.mjs.port").empty()) << api.log();
    // The key as an earlier version left it in the private file: the program moves it into the
    // keyring when it first reads it.
    write_text(home->data() / "secrets.json", Json{{"anthropic-api-key", api_key}}.dump());
    ::chmod((home->data() / "secrets.json").c_str(), 0600);
    ASSERT_NO_FATAL_FAILURE(start(Json{{"chatProvider", "anthropic"}}, {{"NIMBAR_ANTHROPIC_BASE_URL", api.address()}}));
    ASSERT_NO_FATAL_FAILURE(open_chat());

    type("What is the answer?");
    key("Return");
    ASSERT_TRUE(api.log_has(R"("text":"What is the answer?")")) << api.log() << log();
    auto first = saved_chat(2);
    ASSERT_TRUE(first) << log();
    EXPECT_EQ((*first)["turns"][1]["content"], answer);
    EXPECT_EQ((*first)["title"], "What is the answer?");
    screenshot("answer");

    // The input has the keyboard again after the answer: the next question continues the chat.
    type("And the question?");
    key("Return");
    ASSERT_TRUE(api.log_has(R"("text":"And the question?")")) << api.log();
    EXPECT_TRUE(api.log_has("messages=u:text a:text u:text")) << api.log();
    auto second = saved_chat(4);
    ASSERT_TRUE(second) << log();
    EXPECT_EQ((*second)["id"], (*first)["id"]);
    // What the island shows as the answer is the model's text as it came.
    EXPECT_TRUE(copied_answer_is(answer)) << "clipboard: " << clipboard();
    screenshot("continued");

    // The key went into the keyring and nowhere else.
    EXPECT_EQ(pimu::test::KeyringDaemon::lookup("anthropic-api-key"), api_key);
    EXPECT_EQ(read_text(home->data() / "secrets.json").find(api_key), std::string::npos);
    EXPECT_EQ(log().find(api_key), std::string::npos);
}

TEST_F(IslandChat, AnswerStreamsIntoTheIslandAndStoppingKeepsTheStreamedText) {
    const std::string first = "Streaming the first half", rest = " and then the second half.";
    StandIn server(home->path(), "fake_local_server.mjs", {first, rest});
    ASSERT_FALSE(read_text(home->path() / "fake_local_server.mjs.port").empty()) << server.log();
    ASSERT_NO_FATAL_FAILURE(start(
        Json{{"chatProvider", "ollama"}, {"ollamaUrl", server.address()}, {"chatModels", {{"ollama", "test-model"}}}},
        {}));
    ASSERT_NO_FATAL_FAILURE(open_chat());

    type("Tell me slowly");
    key("Return");
    ASSERT_TRUE(server.log_has("request \"Tell me slowly\"")) << server.log() << log();
    ASSERT_TRUE(server.log_has("held")) << server.log();
    // The first piece goes to the island as soon as the program reads it; the test looks a moment
    // later, while the rest of the answer is still held back.
    std::this_thread::sleep_for(1s);
    screenshot("streaming");
    // Escape stops the answer: the island keeps what streamed in as the answer, and the program
    // leaves the stream and the conversation as they were.
    key("Escape");
    EXPECT_TRUE(copied_answer_is(first)) << "clipboard: " << clipboard();
    screenshot("stopped");
    server.release();
    ASSERT_TRUE(server.log_has("done")) << server.log();

    // A new chat (Ctrl+K) and a question streamed to its end: the whole answer is shown and saved,
    // and the stopped turn is in no chat.
    key("ctrl+k");
    type("Now all of it");
    key("Return");
    ASSERT_TRUE(server.log_has("request \"Now all of it\"")) << server.log();
    ASSERT_TRUE(wait_until(
        [&] { return server.log().find("held", server.log().find("Now all of it")) != std::string::npos; }, 60s))
        << server.log();
    server.release();
    auto saved = saved_chat(2);
    ASSERT_TRUE(saved) << log();
    EXPECT_EQ((*saved)["turns"][0]["content"], "Now all of it");
    EXPECT_EQ((*saved)["turns"][1]["content"], first + rest);
    EXPECT_TRUE(copied_answer_is(first + rest)) << "clipboard: " << clipboard();
    screenshot("streamed");
}
