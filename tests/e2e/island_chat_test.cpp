// The island's chat in the real program under Xvfb with openbox, in a temporary HOME with GNOME
// Keyring on a private session bus: a question typed into the island's Ask tab with xdotool is
// answered by a loopback Messages API, shown in the island (copied from its answer with the
// keyboard and read back from the clipboard) and saved in the chats folder, and a second question
// continues the same chat. With a model server of the user's own (a loopback stand-in streaming
// server-sent events), the half-streamed answer shows in the island before the answer is done:
// stopped there, the island keeps the streamed text while the program saves the whole turn. A file
// dragged onto the island from another window is ingested and goes with the next question.
// Screenshots go to build/screenshots/ (island-chat-*.png).
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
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
using pimu::test::ask_in_island_chat;
using pimu::test::open_island_chat;
using pimu::test::press_key;
using pimu::test::Program;
using pimu::test::read_text;
using pimu::test::run_tool;
using pimu::test::StandIn;
using pimu::test::wait_until;
using pimu::test::write_text;

namespace {

const fs::path program_path = fs::path(pimu::test::binary_dir()) / "pimu";

void screenshot(const std::string& name) {
    auto dir = fs::path(pimu::test::binary_dir()) / "screenshots";
    fs::create_directories(dir);
    run_tool({"import", "-window", "root", "-crop", "720x420+600+0", "+repage",
              (dir / ("island-chat-" + name + ".png")).string()});
}

// How many pixels of the screen's rectangle are bright (text on the island's dark card).
int bright_pixels(int x, int y, int width, int height) {
    auto crop = pimu::test::crop_geometry(width, height, x, y);
    auto out = run_tool({"sh", "-c",
                         "import -window root -crop " + crop +
                             " +repage png:- | convert png:- -colorspace gray -threshold 60% -format "
                             "'%[fx:round(mean*w*h)]' info:"});
    return std::atoi(out.c_str());
}

std::string clipboard() {
    return run_tool({"xclip", "-o", "-selection", "clipboard"});
}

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

    void open_chat() { open_island_chat(island); }

    // Copies the last answer with its Copy button, reached from the chat input with the keyboard
    // (back over the model, new-chat and history buttons and the answer's Remember), and reads the
    // clipboard until it holds `want`. The input has the keyboard again once the page is done with
    // the answer: a word typed there and copied back shows when.
    static ::testing::AssertionResult copied_answer_is(const std::string& want) {
        if (auto ready = pimu::test::type_into_island_chat("copy"); !ready)
            return ready;
        press_key("ctrl+a");
        press_key("BackSpace");
        for (int i = 0; i < 5; ++i)
            press_key("shift+Tab");
        press_key("Return");
        if (wait_until([&] { return clipboard() == want; }, 10s))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the clipboard held \"" << clipboard() << "\"";
    }

    // A saved chat's parsed content, once there is one holding `turns` turns: the one chat file,
    // or, given its first question, the chat that begins with it.
    std::optional<Json> saved_chat(std::size_t turns, const std::string& question = {}) {
        std::optional<Json> found;
        wait_until(
            [&] {
                std::error_code ec;
                std::vector<Json> chats;
                for (const auto& f : fs::directory_iterator(home->data() / "chats", ec))
                    chats.push_back(Json::parse(read_text(f.path()), nullptr, false));
                if (question.empty() && chats.size() != 1)
                    return false;
                for (const Json& chat : chats) {
                    if (!chat.is_object() || !chat["turns"].is_array() || chat["turns"].size() != turns)
                        continue;
                    if (!question.empty() && chat["turns"][0]["content"] != question)
                        continue;
                    found = chat;
                    return true;
                }
                return false;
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

    ASSERT_TRUE(ask_in_island_chat("What is the answer?"));
    ASSERT_TRUE(api.log_has(R"("text":"What is the answer?")")) << api.log() << log();
    auto first = saved_chat(2);
    ASSERT_TRUE(first) << log();
    EXPECT_EQ((*first)["turns"][1]["content"], answer);
    EXPECT_EQ((*first)["title"], "What is the answer?");
    screenshot("answer");

    // The input has the keyboard again after the answer: the next question continues the chat.
    ASSERT_TRUE(ask_in_island_chat("And the question?"));
    ASSERT_TRUE(api.log_has(R"("text":"And the question?")")) << api.log();
    EXPECT_TRUE(api.log_has("messages=u:text a:text u:text")) << api.log();
    auto second = saved_chat(4);
    ASSERT_TRUE(second) << log();
    EXPECT_EQ((*second)["id"], (*first)["id"]);
    // What the island shows as the answer is the model's text as it came.
    EXPECT_TRUE(copied_answer_is(answer));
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

    ASSERT_TRUE(ask_in_island_chat("Tell me slowly"));
    ASSERT_TRUE(server.log_has("request \"Tell me slowly\"")) << server.log() << log();
    ASSERT_TRUE(server.log_has("held")) << server.log();
    // The first piece shows in the island while the rest is held back: the answer's first line, to
    // the right of where the typing dots sit, fills with text.
    EXPECT_TRUE(wait_until([] { return bright_pixels(780, 86, 220, 24) > 100; }, 60s));
    screenshot("streaming");
    // Escape stops the answer: the island keeps what streamed in as the answer. The stream reads no
    // stop: the program reads it to its end and saves the whole turn.
    press_key("Escape");
    EXPECT_TRUE(copied_answer_is(first));
    screenshot("stopped");
    server.release();
    ASSERT_TRUE(server.log_has("done")) << server.log();
    auto stopped = saved_chat(2, "Tell me slowly");
    ASSERT_TRUE(stopped) << log();
    EXPECT_EQ((*stopped)["turns"][1]["content"], first + rest);

    // A new chat (Ctrl+K) and a question streamed to its end: the whole answer is shown and saved
    // in a chat of its own.
    press_key("ctrl+k");
    ASSERT_TRUE(ask_in_island_chat("Now all of it"));
    ASSERT_TRUE(server.log_has("request \"Now all of it\"")) << server.log();
    ASSERT_TRUE(wait_until(
        [&] { return server.log().find("held", server.log().find("Now all of it")) != std::string::npos; }, 60s))
        << server.log();
    server.release();
    auto saved = saved_chat(2, "Now all of it");
    ASSERT_TRUE(saved) << log();
    EXPECT_NE((*saved)["id"], (*stopped)["id"]);
    EXPECT_EQ((*saved)["turns"][1]["content"], first + rest);
    EXPECT_TRUE(copied_answer_is(first + rest));
    screenshot("streamed");
}

// The drag is carried from another program's window onto the folded strip, which opens under it:
// the drag source looked at the strip and must find the island at its open size to drop there.
TEST_F(IslandChat, AFileDraggedOntoTheIslandGoesWithTheNextQuestion) {
    const fs::path drag_source = fs::path(pimu::test::binary_dir()) / "tests" / "pimu_drag_source";
    ASSERT_TRUE(fs::exists(drag_source)) << drag_source;
    StandIn api(home->path(), "fake_messages_api.mjs", {"unused"}, {{"ANSWER_TEXT", "Read it."}});
    ASSERT_TRUE(api.listening()) << api.log();
    write_text(home->data() / "secrets.json", Json{{"anthropic-api-key", "sk-ant-drop-5c1e"}}.dump());
    ::chmod((home->data() / "secrets.json").c_str(), 0600);
    ASSERT_NO_FATAL_FAILURE(start(Json{{"chatProvider", "anthropic"}}, {{"NIMBAR_ANTHROPIC_BASE_URL", api.address()}}));

    // A window that offers the file, as a file manager does, away from the island.
    const fs::path notes = home->path() / "notes.txt";
    write_text(notes, "The secret word is pumpkin-41.\n");
    Program source({drag_source.string(), notes.string()}, Program::Options{.output = home->path() / "drag.log"});
    auto window = pimu::test::visible_window("^Drag source$", 60s);
    ASSERT_FALSE(window.empty()) << read_text(home->path() / "drag.log");
    auto from = pimu::test::frame_of(window);
    ASSERT_TRUE(from);
    ASSERT_TRUE(wait_until([&] { return pimu::test::frame_of(island) == pimu::test::folded_island; }, 120s));

    // Pressed in the source window and carried in steps to the island's strip at the top: the island
    // follows the drag; released there, the file is dropped.
    const int x = from->x + from->width / 2, y = from->y + from->height / 2;
    run_tool({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "mousedown", "1"});
    for (int i = 1; i <= 10; ++i)
        run_tool(
            {"xdotool", "mousemove", std::to_string(x + (960 - x) * i / 10), std::to_string(y + (3 - y) * i / 10)});
    // The island opens for the drag, and may see it leave while it grows: the pointer moves on over
    // the open island until the drag is inside it, and is released there.
    auto count = [&](const std::string& line) {
        std::string text = log();
        std::size_t n = 0;
        for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
            ++n;
        return n;
    };
    // Inside on two looks in a row, a motion apart: a leave the page has yet to log shows by then.
    int step = 0, inside = 0;
    ASSERT_TRUE(wait_until(
        [&] {
            run_tool({"xdotool", "mousemove", "960", std::to_string(60 + (++step % 2) * 4)});
            bool now = pimu::test::frame_of(island) == pimu::test::open_island &&
                       count("ui  drag enter 1 file(s)") > count("ui  drag leave");
            inside = now ? inside + 1 : 0;
            return inside >= 2;
        },
        60s))
        << log() << read_text(home->path() / "drag.log");
    run_tool({"xdotool", "mouseup", "1"});
    ASSERT_TRUE(wait_until([&] { return log().find("ui  drag drop 1 file(s)") != std::string::npos; }, 30s))
        << log() << read_text(home->path() / "drag.log");
    // The island takes its own copy into the inbox.
    ASSERT_TRUE(wait_until(
        [&] {
            std::error_code ec;
            for (const auto& f : fs::directory_iterator(home->data() / "inbox", ec))
                if (read_text(f.path()) == read_text(notes))
                    return true;
            return false;
        },
        30s))
        << log();
    screenshot("dropped");

    // The pointer leaves; the island folds, opens again under it, and the first question of the
    // chat carries the file.
    run_tool({"xdotool", "mousemove", "960", "300"});
    ASSERT_NO_FATAL_FAILURE(open_chat());
    ASSERT_TRUE(ask_in_island_chat("What does the file say?")) << log();
    ASSERT_TRUE(api.log_has("What does the file say?")) << api.log() << log();
    EXPECT_TRUE(api.log_has("File contents:\\nThe secret word is pumpkin-41.")) << api.log();
    EXPECT_TRUE(api.log_has("File: notes.txt")) << api.log();
    auto saved = saved_chat(2);
    ASSERT_TRUE(saved) << log();
    EXPECT_EQ((*saved)["turns"][1]["content"], "Read it.");
}
