// Claude Code turns through a scripted `claude` that speaks its stream-json lines: the command
// line, streaming, reuse of the warm process, tool approvals from the island, stopping, time-outs,
// floods on the error output, the pre-warm and the idle reaper.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/approvals.hpp"
#include "chat/claude_code.hpp"
#include "chat/files.hpp"
#include "core/runtime.hpp"
#include "platform/headless/shell.hpp"
#include "support/fake_cli.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using pimu::test::FakeCli;
using pimu::test::TempHome;
namespace cc = pimu::claude_code;

namespace {

// The application the turns run for: it lives as long as the process, like the program's own,
// since detached threads may still use it.
struct ProcessApp {
    // The app below is built from shell and runtime, and members are initialised in the order they
    // are declared, so both must stand before it.
    pimu::platform::headless::Shell shell;
    pimu::runtime::Runtime runtime;
    pimu::App app{shell, runtime, std::make_shared<pimu::States>()};
    ProcessApp() {
        // This runs once for the whole test program, so the tests share this one shell and the
        // events it has recorded. A test that waits for an event has to clear the old ones first.
        shell.add_window("island");
        shell.run_in_background();
    }
};
// The instance is made on the first call. The language makes that initialisation thread-safe, so a
// turn running on another thread gets the same application as the test body.
ProcessApp& process_app() {
    static auto* the = new ProcessApp;  // never destroyed: detached threads may still use it
    return *the;
}

Json stream_event(Json event) {
    return {{"type", "stream_event"}, {"event", std::move(event)}};
}
// One piece of streamed text. The turn adds the pieces up, so a scenario gives only what is new in
// each step, while the events that reach the island carry the sum.
Json delta(const std::string& text) {
    return {
        {"out", stream_event({{"type", "content_block_delta"}, {"delta", {{"type", "text_delta"}, {"text", text}}}})}};
}
// Marks the start of another message within the same turn. The next piece that is not blank is
// then set off from the earlier text by a blank line.
Json message_start() {
    return {{"out", stream_event({{"type", "message_start"}})}};
}
// The line that completes a turn. Either is_error or a subtype other than "success" makes the turn
// fail. With the defaults and an empty text, the streamed text stands as the answer.
Json result(const std::string& text, bool error = false, const std::string& subtype = "success") {
    return {{"out", {{"type", "result"}, {"subtype", subtype}, {"is_error", error}, {"result", text}}}};
}

// Reads error() only where there is no answer. A turn that answered against expectation yields its
// text in brackets, so the failed comparison shows what came back.
std::string error_of(const pimu::chat::TurnResult& r) {
    return r ? "(answered: " + *r + ")" : r.error();
}

// Signal 0 sends nothing and only asks whether the process exists. A child that has ended but was
// not waited for still exists by this test, so true also means that it was reaped. Gives up after
// 10 seconds.
bool gone(pid_t pid) {
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
        if (::kill(pid, 0) != 0)
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Ended but not reaped yet (our child until the program waits for it), or gone.
bool ended(pid_t pid) {
    // Polls for up to 10 seconds. Unlike gone(), this accepts a zombie, which is what a killed
    // child stays until the program waits for it.
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
        std::string stat = pimu::test::read_text("/proc/" + std::to_string(pid) + "/stat");
        // The command name stands in brackets and may itself hold spaces or brackets, so the
        // search is for the last one. The state letter comes two characters later: in "123
        // (claude) Z 1" the bracket is at 11 and the Z at 13.
        auto close = stat.rfind(')');
        if (stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z"))
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Waits until no pre-warm thread runs.
void wait_for_prewarms() {
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
        bool running = false;
        // Each thread of this process has a directory here, and its comm file holds the thread's
        // name followed by a line break, hence the "\n" in the comparison.
        for (const auto& task : fs::directory_iterator("/proc/self/task"))
            if (pimu::test::read_text(task.path() / "comm") == "tessik-warm\n")
                running = true;
        if (!running)
            return;
        std::this_thread::sleep_for(10ms);
    }
    // Records a failure without leaving the test, so the caller goes on to its own checks after
    // the 20 seconds.
    ADD_FAILURE() << "a pre-warm never ended";
}

class ClaudeCode : public ::testing::Test {
protected:
    // The shell outlives the test, so events of an earlier test are dropped here; deltas() and the
    // waits for an event would otherwise find them.
    void SetUp() override {
        (void)process_app();
        write_settings(R"({"agentEnabled": false})");
        shell().clear_events();
    }
    // Runs before the members are destroyed, so the process is stopped while its home folder still
    // exists. It acts on the slot in place at the end, which may be one made by use().
    void TearDown() override { warm->stop_turn(app()); }

    // A fresh slot (the earlier one and its process end) with this timing and MCP writer.
    void use(cc::Timing timing, cc::McpConfigWriter mcp_config = {}) {
        // Without a writer the slot has no MCP configuration to pass on, and claude is started
        // without --mcp-config even when the agent is enabled.
        warm = std::make_shared<cc::WarmSlot>(timing, std::move(mcp_config));
    }

    pimu::platform::headless::Shell& shell() { return process_app().shell; }
    const pimu::App& app() { return process_app().app; }

    void write_settings(const std::string& text) { pimu::test::write_text(home.data() / "settings.json", text); }

    // A turn of conversation `generation` whose provider view had `view_length` entries.
    pimu::chat::TurnResult turn(const std::string& message, bool first_turn = true, std::uint64_t generation = 1,
                                std::size_t view_length = 0, std::string model = "claude-test") {
        // The message and the transcript are both handed over, and the slot picks which one to
        // write. The "TRANSCRIPT then " prefix lets a test tell from the recorded input which was
        // picked.
        pimu::chat::CliTurn t{app(),      std::move(model), message,    "TRANSCRIPT then " + message,
                              first_turn, generation,       view_length};
        return warm->run_turn(app(), t);
    }

    // Each payload is the whole answer so far and not the newest piece, so the last entry is the
    // streamed text in full.
    std::vector<std::string> deltas() {
        std::vector<std::string> out;
        for (const auto& e : shell().events())
            if (e.event == "chat-delta")
                out.push_back(Json::parse(e.payload_json).get<std::string>());
        return out;
    }
    // What each process was sent as user messages: (pid, content).
    std::vector<std::pair<int, std::string>> written() {
        std::vector<std::pair<int, std::string>> out;
        for (const auto& r : claude.records("stdin.jsonl")) {
            auto line = Json::parse(r["line"].get<std::string>());
            // The same input also carries the replies to tool requests, which are of type
            // control_response and are left out here.
            if (line["type"] == "user")
                out.emplace_back(r["pid"].get<int>(), line["message"]["content"].get<std::string>());
        }
        return out;
    }

    TempHome home;
    FakeCli claude{home, "claude", "fake_claude.py"};
    // The reaper looks every 50 ms, but the idle limit of 600 seconds keeps it from ending a
    // process in the middle of a test. The turn limit bounds a turn that hangs.
    static constexpr cc::Timing quick{.turn_limit = 20s, .reaper_tick = 50ms, .idle_limit = 600s};
    std::shared_ptr<cc::WarmSlot> warm = std::make_shared<cc::WarmSlot>(quick);
};

}  // namespace

TEST_F(ClaudeCode, StartsClaudeWithItsArgumentsInTheInbox) {
    struct Case {
        const char* name;
        const char* settings;
        bool mcp;
        std::vector<std::string> middle;  // between the disallowed tools and --setting-sources
    };
    const std::string mcp_path = (home.path() / "mcp.json").string();
    // --strict-mcp-config appears where connectors are off and is missing where they are on. The
    // MCP server and its allowed tools need both the agent enabled and a writer that yields a
    // path: the second case has the agent on but no writer, so it gets neither.
    const Case cases[] = {
        {"agent off, connectors off",
         R"({"agentEnabled": false})",
         false,
         {"--permission-prompt-tool", "stdio", "--strict-mcp-config"}},
        {"agent on without an MCP server",
         R"({"agentEnabled": true, "connectorsEnabled": true})",
         false,
         {"--permission-prompt-tool", "stdio"}},
        {"agent on with the MCP server",
         R"({"agentEnabled": true, "connectorsEnabled": false})",
         true,
         {"--mcp-config", mcp_path, "--allowedTools", "mcp__pimu", "WebSearch", "--permission-prompt-tool", "stdio",
          "--strict-mcp-config"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(claude.dir() / "starts.jsonl");
        write_settings(c.settings);
        if (c.mcp)
            use(quick, [&] { return std::optional<fs::path>(mcp_path); });
        else
            use(quick);
        ASSERT_EQ(turn("hi").value_or("(failed)"), "hi");

        auto starts = claude.records("starts.jsonl");
        ASSERT_EQ(starts.size(), 1u);
        std::string prompt = pimu::chat::build_system_prompt(true);
        if (c.mcp)
            prompt += " " + std::string(pimu::chat::COMPUTER_CONTROL_PROMPT);
        std::vector<std::string> want = {"-p",
                                         "--input-format",
                                         "stream-json",
                                         "--output-format",
                                         "stream-json",
                                         "--verbose",
                                         "--include-partial-messages",
                                         "--model",
                                         "claude-test",
                                         "--append-system-prompt",
                                         prompt,
                                         "--disallowedTools",
                                         "Bash,Edit,MultiEdit,Write,NotebookEdit,Task,KillShell,BashOutput"};
        want.insert(want.end(), c.middle.begin(), c.middle.end());
        want.insert(want.end(), {"--setting-sources", "local", "--settings", "{\"disableAllHooks\":true}"});
        EXPECT_EQ(starts[0]["argv"].get<std::vector<std::string>>(), want);
        EXPECT_EQ(starts[0]["cwd"], pimu::files::inbox_dir().string());
        EXPECT_TRUE(starts[0]["path"].get<std::string>().starts_with(claude.bin().string() + ":"));
        warm->stop_turn(app());
    }
}

TEST_F(ClaudeCode, StreamsTheAnswerSoFarAndMergesTheResult) {
    // The deltas of the example: a blank piece after a new message is kept but takes no separator.
    claude.scenario(Json::array(
        {Json::array({message_start(), delta("Hello"), message_start(), delta(" "), delta("World"), result("")})}));
    // The blank piece after the second message_start is appended as it is, giving "Hello ". The
    // separator is still owed and comes before "World", the first piece with visible text. The
    // empty result adds nothing.
    EXPECT_EQ(turn("q").value_or("(failed)"), "Hello \n\nWorld");
    EXPECT_EQ(deltas(), (std::vector<std::string>{"Hello", "Hello ", "Hello \n\nWorld"}));

    struct Case {
        const char* name;
        Json steps;
        std::string want;
    };
    // The tool_use block between the two texts contributes nothing, and the texts are joined
    // without a separator, so the answer is "AB".
    const Json blocks = Json::array(
        {Json{{"type", "text"}, {"text", "A"}}, Json{{"type", "tool_use"}}, Json{{"type", "text"}, {"text", "B"}}});
    const Json assistant_message = {{"out", {{"type", "assistant"}, {"message", {{"content", blocks}}}}}};
    // The result is merged by containment. "answer." lies within "Full answer.", so the stream
    // stands; "Part and more" contains "Part" and takes its place; "Else" and "Streamed text"
    // share nothing and are joined by a blank line. In the last case a type that is a number, or a
    // line that is a bare string, must be passed over without ending the turn.
    const Case cases[] = {
        {"result repeats the stream", Json::array({delta("Full answer."), result("answer.")}), "Full answer."},
        {"longer result replaces it", Json::array({delta("Part"), result("Part and more")}), "Part and more"},
        {"shorter result not inside is appended", Json::array({delta("Streamed text"), result("Else")}),
         "Streamed text\n\nElse"},
        {"a whole assistant message when nothing streamed", Json::array({assistant_message, result("")}), "AB"},
        {"lines that are no event are skipped",
         Json::array({{{"out", "not json"}},
                      {{"out", {{"type", 5}}}},
                      {{"out", {{"type", "system"}}}},
                      {{"raw", "\"a text\""}},
                      delta("ok"),
                      result("")}),
         "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        claude.scenario(Json::array({c.steps}));
        warm->stop_turn(app());  // each case on a process of its own, playing its first turn
        EXPECT_EQ(turn("q").value_or("(failed)"), c.want);
    }
}

TEST_F(ClaudeCode, FailedTurnsSayWhy) {
    const std::string signed_out =
        "Claude Code isn't signed in. Run `claude` in a terminal and sign in with your Claude account.";
    struct Case {
        const char* name;
        Json steps;
        std::string want;
        // A turn that failed through a result line leaves a process that can take the next
        // message. One whose process exited leaves nothing warm.
        bool stays_warm;
    };
    // With no result line the text comes from the error output: its first line that is not blank,
    // or the sign-in advice when it mentions a login. An error result brings its own text, and the
    // general sentence stands in when that is empty.
    const Case cases[] = {
        {"error result", Json::array({result("Rate limited", true)}), "Rate limited", true},
        {"subtype not success", Json::array({result("", false, "error_max_turns")}), "Claude Code could not answer.",
         true},
        {"blank answer", Json::array({result("   ")}), "No response text.", true},
        {"ends without result, error output",
         Json::array({{{"err", "\n  \nSomething broke badly\nmore\n"}}, {{"exit", 1}}}), "Something broke badly",
         false},
        {"asks to log in", Json::array({{{"err", "Invalid API key · Please run /login\n"}}, {{"exit", 1}}}), signed_out,
         false},
        {"ends without anything", Json::array({{{"exit", 1}}}), "Claude Code could not answer.", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        warm->stop_turn(app());
        claude.scenario(Json::array({c.steps}));
        EXPECT_EQ(error_of(turn("q")), c.want);
        EXPECT_EQ(warm->warm_info().has_value(), c.stays_warm);
    }
}

TEST_F(ClaudeCode, TheWarmProcessServesOnlyTheConversationItHasSeen) {
    // Conversation 1: the first turn starts a process and writes the message; the second turn
    // writes only the new message to the same process.
    ASSERT_TRUE(turn("one", true, 1, 0));
    // The view length is how the slot notices additions. The first turn began at 0 entries and
    // left two, a question and an answer, so a view of 2 means that the process has seen
    // everything.
    ASSERT_TRUE(turn("two", false, 1, 2));
    // Another saved chat opened (a new generation with turns): its history is not in the process.
    ASSERT_TRUE(turn("three", false, 2, 6));
    // A new conversation: a new process, the message alone.
    ASSERT_TRUE(turn("four", true, 3, 0));
    // Same conversation again, but something else was added to the view meanwhile.
    ASSERT_TRUE(turn("five", false, 3, 4));
    auto w = written();
    ASSERT_EQ(w.size(), 5u);
    EXPECT_EQ(w[0].second, "one");
    EXPECT_EQ(w[1], std::pair(w[0].first, std::string("two")));
    EXPECT_NE(w[2].first, w[1].first);
    EXPECT_EQ(w[2].second, "TRANSCRIPT then three");
    EXPECT_NE(w[3].first, w[2].first);
    EXPECT_EQ(w[3].second, "four");
    EXPECT_NE(w[4].first, w[3].first);
    EXPECT_EQ(w[4].second, "TRANSCRIPT then five");
    // Walks over neighbouring messages and skips the first pair, which shares a process. For each
    // change of process the earlier one must be gone, so a replaced process is never left running.
    for (std::size_t i = 0; i + 1 < w.size(); ++i) {
        if (w[i].first != w[i + 1].first) {
            EXPECT_TRUE(gone(w[i].first)) << "process " << i << " was not ended";
        }
    }
}

TEST_F(ClaudeCode, APrewarmedProcessIsGivenWhatItHasNotSeen) {
    // The spaces around the model name are trimmed before it is used, as the check of info->model
    // shows. The start happens on a thread of its own, so the test has to wait before it looks at
    // the slot.
    warm->prewarm("  claude-test  ");
    wait_for_prewarms();
    std::optional<cc::WarmInfo> info = warm->warm_info();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->model, "claude-test");
    EXPECT_FALSE(info->used);
    // A later turn of an opened chat: the unused process gets the whole transcript.
    ASSERT_TRUE(turn("again", false, 5, 4));
    auto w = written();
    ASSERT_EQ(w.size(), 1u);
    // The turn took over the prepared process instead of starting one. Since that process had been
    // told nothing and this was not a first turn, it was sent the transcript and not the message
    // alone.
    EXPECT_EQ(w[0], std::pair(info->pid, std::string("TRANSCRIPT then again")));

    // A pre-warm for the same model keeps the used process; another model replaces it.
    warm->prewarm("claude-test");
    wait_for_prewarms();
    EXPECT_EQ(warm->warm_info()->pid, info->pid);
    // An empty name stands for the default model. That differs from "claude-test", so the used
    // process is replaced and ended.
    warm->prewarm("");
    wait_for_prewarms();
    EXPECT_EQ(warm->warm_info()->model, cc::default_model);
    EXPECT_TRUE(gone(info->pid));
}

TEST_F(ClaudeCode, ChangedSettingsModelOrADeadProcessStartAFreshOne) {
    struct Case {
        const char* name;
        // Applied between two turns that would otherwise share a process, so that a new process
        // can only be due to this change or to the model of the case.
        std::function<void()> change;
        std::string model = "claude-test";
    };
    const Case cases[] = {
        {"connectors switched on", [&] { write_settings(R"({"agentEnabled": false, "connectorsEnabled": true})"); }},
        {"another model", [] {}, "claude-other"},
        {"process ended", [this] { ::kill(warm->warm_info()->pid, SIGKILL); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_settings(R"({"agentEnabled": false})");
        warm->stop_turn(app());
        ASSERT_TRUE(turn("first"));
        int before = warm->warm_info()->pid;
        c.change();
        // A signal takes effect after kill() has returned, so the test waits until the process has
        // really ended. It uses ended() because the dead child may not have been reaped yet, and
        // gone() would then still find it.
        if (std::string(c.name) == "process ended") {
            ASSERT_TRUE(ended(before));
        }
        // The generation and a view of 2 entries fit the warm process exactly. The replacement has
        // no history, so it must be sent the transcript.
        ASSERT_TRUE(turn("next", false, 1, 2, c.model));
        EXPECT_NE(warm->warm_info()->pid, before);
        EXPECT_EQ(written().back().second, "TRANSCRIPT then next");
    }
}

TEST_F(ClaudeCode, ASecondQuestionWhileOneRunsIsTurnedAway) {
    // The pause of one second holds the first turn open after its text has come, which leaves time
    // for the second question.
    claude.scenario(Json::array({Json::array({delta("slow"), {{"sleep", 1}}, result("")})}));
    auto first = std::async(std::launch::async, [&] { return turn("q"); });
    // The delta proves that the first turn is under way. Without this wait the second question
    // could get to the slot first and be the one that is answered.
    ASSERT_TRUE(shell().wait_for_event("chat-delta", 20s));
    EXPECT_EQ(error_of(turn("another")), "Pimu is still answering.");
    EXPECT_EQ(first.get().value_or("(failed)"), "slow");
}

TEST_F(ClaudeCode, ToolRequestsAreAnsweredFromTheIsland) {
    using Ordered = nlohmann::ordered_json;
    // The keys are in alphabetical order on purpose of the comparison: the request below is built
    // as plain json, which sorts its keys, so the same order holds in the card and in the reply.
    // The description of 70 characters shows that long values are not cut.
    const Ordered input = {
        {"command", "ls -la\n/tmp"}, {"count", 3}, {"description", std::string(70, 'd')}, {"third", "not shown"}};
    struct Case {
        const char* decision;
        Ordered response;
    };
    const Case cases[] = {
        {"allow", {{"behavior", "allow"}, {"updatedInput", input}}},
        {"deny", {{"behavior", "deny"}, {"message", cc::deny_message}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.decision);
        warm->stop_turn(app());
        // Leaves exactly two lines to expect in this case: the user message, then the reply to the
        // tool request.
        fs::remove(claude.dir() / "stdin.jsonl");
        shell().clear_events();
        Json ask = {
            {"type", "control_request"},
            {"request_id", "req-7"},
            {"request",
             {{"subtype", "can_use_tool"}, {"tool_name", "mcp__claude_ai_Gmail__search_threads"}, {"input", input}}}};
        claude.scenario(Json::array({Json::array({{{"ask", ask}}, delta("after"), result("")})}));
        // The turn blocks until the request is decided, so it runs on another thread while this
        // one plays the user.
        auto running = std::async(std::launch::async, [&] { return turn("use a tool"); });

        auto card_event = shell().wait_for_event("agent-approval", 20s);
        ASSERT_TRUE(card_event);
        auto card = Json::parse(card_event->payload_json);
        EXPECT_EQ(card["tool"], "mcp__claude_ai_Gmail__search_threads");
        // Every member the tool is allowed with, whole, and what its command does beyond one program.
        EXPECT_EQ(card["command"], "Gmail · search threads\ncommand: ls -la\n/tmp\ncount: 3\ndescription: " +
                                       std::string(70, 'd') + "\nthird: not shown");
        EXPECT_EQ(card["notes"], Json::parse(R"([{"kind":"chain"},{"kind":"lines"}])"));
        // The decision is given under the id on the card. The reply to the process must carry the
        // request_id that the process itself sent, "req-7".
        pimu::agent::approvals(app())->decide(card["requestId"].get<std::string>(), c.decision);

        EXPECT_EQ(running.get().value_or("(failed)"), "after");
        auto lines = claude.records("stdin.jsonl");
        ASSERT_EQ(lines.size(), 2u);
        Ordered want = {{"type", "control_response"},
                        {"response", {{"subtype", "success"}, {"request_id", "req-7"}, {"response", c.response}}}};
        // Compared as text, so the order of the keys counts, and so does the line break that ends
        // the message. An allowed tool gets its input back unchanged as updatedInput.
        EXPECT_EQ(lines[1]["line"], want.dump() + "\n");
    }
}

// "Always" on a Read card is stored as the name "Read"; it answers later reads, but never one that
// reaches Pimu's data folder (relative paths count from the inbox, Claude Code's working folder),
// ~/.ssh, ~/.gnupg or the keyrings, and a fetch of an address is asked every time.
TEST_F(ClaudeCode, ARememberedReadNeverCoversProtectedPlaces) {
    const fs::path h = home.path();
    auto ask = [](const std::string& id, const std::string& tool, Json input) {
        return Json{{"ask",
                     {{"type", "control_request"},
                      {"request_id", id},
                      {"request", {{"subtype", "can_use_tool"}, {"tool_name", tool}, {"input", std::move(input)}}}}}};
    };
    struct Case {
        std::string tool;
        Json input;
        bool asked;   // a card comes (answered "deny" unless it is the first)
        bool always;  // the card offers "Always"
    };
    // The order matters, because "always" on the first case is what lets the second pass without a
    // card. That name does not cover Grep, which is still asked about. Places are also protected
    // through a parent folder or a pattern: a search of .local would take in the keyrings, and
    // .gn* can match .gnupg. From the inbox, ../secrets.json lies in the data folder.
    const std::vector<Case> cases = {
        {"Read", {{"file_path", (h / "notes.txt").string()}}, true, true},  // answered "always"
        {"Read", {{"file_path", (h / "Documents/plan.md").string()}}, false, false},
        {"Grep", {{"pattern", "TODO"}, {"path", "."}}, true, true},
        {"Read", {{"file_path", (home.data() / "secrets.json").string()}}, true, false},
        {"Read", {{"file_path", "../secrets.json"}}, true, false},
        {"Read", {{"file_path", "~/.ssh/id_ed25519"}}, true, false},
        {"Read", {{"file_path", (h / ".local/share/keyrings/login.keyring").string()}}, true, false},
        {"Grep", {{"pattern", "sk-"}, {"path", (h / ".local").string()}}, true, false},
        {"Glob", {{"pattern", (h / ".gn*/**").string()}}, true, false},
        {"WebFetch", {{"url", "https://x.example/?q=secret"}, {"prompt", "p"}}, true, false},
    };
    Json steps = Json::array();
    // The ids r0, r1 and so on follow the index of the case, and the requests are sent in that
    // order within a single turn.
    for (std::size_t i = 0; i < cases.size(); ++i)
        steps.push_back(ask("r" + std::to_string(i), cases[i].tool, cases[i].input));
    steps.push_back(result("done"));
    claude.scenario(Json::array({steps}));
    auto running = std::async(std::launch::async, [&] { return turn("read things"); });

    std::size_t cards = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.tool + " " + c.input.dump());
        auto lines = [&] { return claude.records("stdin.jsonl").size(); };
        if (c.asked) {
            std::vector<Json> shown;
            // cards counts the cards already dealt with, so the loop waits for one more. The
            // second case shows none, so at the third the count is 1 and the wait ends once two
            // cards are there.
            for (auto until = std::chrono::steady_clock::now() + 20s; shown.size() <= cards;) {
                ASSERT_LT(std::chrono::steady_clock::now(), until);
                shown.clear();
                for (const auto& e : shell().events())
                    if (e.event == "agent-approval")
                        shown.push_back(Json::parse(e.payload_json));
                std::this_thread::sleep_for(10ms);
            }
            Json card = shown[cards++];
            EXPECT_EQ(card["tool"], c.tool);
            EXPECT_EQ(card["always"], c.always);
            // Only the first card is remembered; each later one is denied, so nothing further is
            // stored.
            pimu::agent::approvals(app())->decide(card["requestId"].get<std::string>(), i == 0 ? "always" : "deny");
        }
        // The answer reaches the process: allowed at once without a card, refused after a "deny".
        for (auto until = std::chrono::steady_clock::now() + 20s; lines() < i + 2;) {
            ASSERT_LT(std::chrono::steady_clock::now(), until);
            std::this_thread::sleep_for(10ms);
        }
        auto answer = Json::parse(claude.records("stdin.jsonl")[i + 1]["line"].get<std::string>());
        // Only the first two cases come out as "allow", one by the user's choice and one by the
        // remembered name.
        EXPECT_EQ(answer["response"]["response"]["behavior"], c.asked && i > 0 ? "deny" : "allow");
    }
    EXPECT_EQ(running.get().value_or("(failed)"), "done");
    // Grep also offered "Always" but was denied, so the stored list holds the single name.
    EXPECT_EQ(pimu::test::read_text(home.data() / "agent-always.json"), "[\n  \"Read\"\n]");
}

TEST_F(ClaudeCode, DisplayNamesAndSummaries) {
    struct Case {
        const char* tool;
        const char* shown;
    };
    // The first double underscore after the mcp__ prefix divides server from tool. Each remaining
    // underscore becomes a space, so "c__d" turns into "c  d" with two spaces, and a leading
    // claude_ai_ is dropped. A name without a tool part keeps the dot with nothing after it.
    const Case cases[] = {
        {"mcp__pimu__open_app", "pimu · open app"},
        {"mcp__claude_ai_Gmail__search_threads", "Gmail · search threads"},
        {"WebFetch", "WebFetch"},
        {"mcp__x", "x · "},
        {"mcp__a_b__c__d", "a b · c  d"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cc::tool_display_name(c.tool), c.shown) << c.tool;
    // The whole input, member by member.
    EXPECT_EQ(cc::tool_input_text(Json::array({"a"})), R"(["a"])");
    // An object without members gives no text at all, while an input that is not an object, such
    // as the array above, is written out as its JSON.
    EXPECT_EQ(cc::tool_input_text(Json::object()), "");
    // Members keep the order in which they were given, here n, url, headers, and are not sorted.
    // Strings appear without quotes and with their spaces untouched; other values appear as JSON.
    EXPECT_EQ(cc::tool_input_text({{"n", 1}, {"url", "  https://x  "}, {"headers", {{"a", "b"}}}}),
              "n: 1\nurl:   https://x  \nheaders: {\"a\":\"b\"}");
}

TEST_F(ClaudeCode, StopEndsTheRunningTurnAndEverythingItStarted) {
    struct Case {
        const char* name;
        bool streamed;
        bool asking;
        std::string want;  // the answer, or the failure text
    };
    // Text that was streamed before the stop becomes the answer. With none, the turn fails with
    // the first line of the error output.
    const Case cases[] = {
        {"while streaming", true, false, "Half an"},
        {"before any text", false, false, "first error line"},
        {"while an approval waits", false, true, "first error line"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        warm->stop_turn(app());
        // The loop below waits for this file to have content, so a process id left by the case
        // before must not be found there.
        fs::remove(claude.dir() / "grandchild");
        shell().clear_events();
        Json steps = Json::array({{{"err", "first error line\nsecond\n"}}, {{"grandchild", "grandchild"}}});
        if (c.streamed)
            steps.push_back(delta("Half an"));
        if (c.asking)
            steps.push_back(
                {{"ask",
                  {{"type", "control_request"},
                   {"request_id", "r"},
                   {"request",
                    {{"subtype", "can_use_tool"}, {"tool_name", "WebFetch"}, {"input", {{"url", "https://x"}}}}}}}});
        // Far longer than the 20 seconds allowed for the turn to finish, so a turn that ends in
        // time was ended by the stop.
        steps.push_back({{"sleep", 120}});
        claude.scenario(Json::array({steps}));
        auto running = std::async(std::launch::async, [&] { return turn("q"); });
        if (c.streamed) {
            ASSERT_TRUE(shell().wait_for_event("chat-delta", 20s));
        }
        if (c.asking) {
            ASSERT_TRUE(shell().wait_for_event("agent-approval", 20s));
        }
        while (claude.file("grandchild").empty())
            std::this_thread::sleep_for(10ms);
        // Read while the turn is still running, since the slot reports 0 once it is over.
        int pid = warm->turn_pid();
        ASSERT_NE(pid, 0);

        warm->stop_turn(app());
        ASSERT_EQ(running.wait_for(20s), std::future_status::ready);
        auto r = running.get();
        EXPECT_EQ(r ? *r : r.error(), c.want);
        EXPECT_TRUE(gone(pid));
        // The child that claude started must end as well, so stopping only the process that the
        // program started itself would not be enough.
        EXPECT_TRUE(gone(std::stoi(claude.file("grandchild"))));
        EXPECT_EQ(warm->turn_pid(), 0);
        EXPECT_FALSE(warm->warm_info());
        if (c.asking) {
            // A card whose question can no longer be answered is withdrawn from the island by this
            // event.
            EXPECT_TRUE(shell().wait_for_event("agent-approval-expired", 5s));
        }
    }
}

TEST_F(ClaudeCode, TheTimeLimitEndsASilentTurn) {
    // The limit runs from the message written. A busy machine may not have started the stand-in's
    // interpreter before it fires, so where the text did not come, the limit doubles and the turn
    // runs again: text that came before the limit must be kept whatever the limit.
    struct Case {
        const char* name;
        Json steps;
        std::string want;
    };
    const Case cases[] = {
        {"with text", Json::array({delta("so far"), {{"sleep", 120}}}), "so far"},
        {"without text", Json::array({{{"sleep", 120}}}), "Claude Code could not answer."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string said;
        // Tries 5, 10, 20 and 40 seconds at most and stops at the first run that gives the wanted
        // text. The case without text is normally done after the first.
        for (auto limit = 5s; said != c.want && limit <= 40s; limit *= 2) {
            use({.turn_limit = limit, .reaper_tick = 50ms, .idle_limit = 600s});
            claude.scenario(Json::array({c.steps}));
            auto r = turn("q");
            said = r ? *r : r.error();
            // A process cut off by the limit is not kept, since it may still be busy with the old
            // question.
            EXPECT_FALSE(warm->warm_info());
            warm->stop_turn(app());
        }
        EXPECT_EQ(said, c.want);
    }
}

TEST_F(ClaudeCode, AFloodOnTheErrorOutputDoesNotEndTheProcess) {
    // Far past what is kept of the error output: the rest is read and dropped, so the process
    // neither blocks on a full pipe nor dies writing to a closed one.
    claude.scenario(Json::array(
        {Json::array({{{"flood_err", 4'000'000}}, delta("still here"), result("")}), Json::array({{"echo", true}})}));
    EXPECT_EQ(turn("q").value_or("(failed)"), "still here");
    int pid = warm->warm_info()->pid;
    // The second turn of the scenario echoes what it is sent. "next" without the transcript prefix
    // shows that the same process was still trusted to know the conversation.
    EXPECT_EQ(turn("next", false, 1, 2).value_or("(failed)"), "next");
    EXPECT_EQ(warm->warm_info()->pid, pid);
}

TEST_F(ClaudeCode, TheIdleReaperEndsAnUnusedProcess) {
    use({.turn_limit = 20s, .reaper_tick = 50ms, .idle_limit = 300ms});
    ASSERT_TRUE(turn("q"));
    // Must be read before the idle limit of 300 ms has passed, because the slot reports no process
    // once the reaper has ended it.
    int pid = warm->warm_info()->pid;
    EXPECT_TRUE(gone(pid));
    EXPECT_FALSE(warm->warm_info());

    // The thread that does the reaping is still there after the process has gone, and can be found
    // by its name.
    bool named = false;
    for (const auto& task : fs::directory_iterator("/proc/self/task"))
        if (pimu::test::read_text(task.path() / "comm") == "tessik-idle\n")
            named = true;
    EXPECT_TRUE(named);
}

TEST_F(ClaudeCode, WithoutClaudeThePrewarmLogsAndTheTurnSaysHowToInstall) {
    fs::remove(claude.program());
    EXPECT_EQ(error_of(turn("q")), cc::not_installed_text());
    warm->prewarm("claude-test");
    auto log = home.data() / "pimu.log";
    // A pre-warm has no caller to return an error to, so the log is the only place where its
    // failure shows. It is written from another thread, hence the polling for up to 10 seconds.
    for (auto until = std::chrono::steady_clock::now() + 10s;
         pimu::test::read_text(log).find("tessik: no warm session: ") == std::string::npos &&
         std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(10ms);
    EXPECT_NE(pimu::test::read_text(log).find("tessik: no warm session: " + cc::not_installed_text()),
              std::string::npos);
}

TEST(ClaudeCodeErrors, ClassifiesTheErrorOutput) {
    const std::string signed_out =
        "Claude Code isn't signed in. Run `claude` in a terminal and sign in with your Claude account.";
    struct Case {
        std::string text, want;
    };
    // The sign-in words are matched in any letter case. Otherwise the first line with visible text
    // is used, trimmed and cut to 300 characters, so 400 come back as 300. Output that is empty or
    // only white space gives the general sentence.
    const Case cases[] = {
        {"Please LOG IN first", signed_out},
        {"Authentication failed", signed_out},
        {"bad Api Key", signed_out},
        {"\n \n  boom  \nlater", "boom"},
        {std::string(400, 'x'), std::string(300, 'x')},
        {" \n\t\n", "Claude Code could not answer."},
        {"", "Claude Code could not answer."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cc::classify_claude_code_error(c.text), c.want) << c.text;
}

TEST(ClaudeCodeVoice, TheVoiceModelReplacesTheChatModelOnlyForClaudeCode) {
    pimu::chat::ChatSettings s;
    s.chat_provider = "claude-code";
    // The spaces are there to show that the name is trimmed before it is stored as the chat model.
    s.voice_model = "  haiku ";
    cc::apply_voice_model(s);
    ASSERT_TRUE(s.chat_model("claude-code"));
    EXPECT_EQ(*s.chat_model("claude-code"), "haiku");

    pimu::chat::ChatSettings other;
    other.chat_provider = "codex";
    cc::apply_voice_model(other);
    EXPECT_FALSE(other.chat_model("claude-code"));
    // A voice model of only spaces counts as none, so no chat model is set even though the
    // provider is the right one.
    pimu::chat::ChatSettings blank;
    blank.chat_provider = "claude-code";
    blank.voice_model = " ";
    cc::apply_voice_model(blank);
    EXPECT_FALSE(blank.chat_model("claude-code"));
}
