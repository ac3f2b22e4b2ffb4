// The tool call executor and the agent session: the gates in their order, the step lines, the
// cards, the overlay session's timers and the stop, on the in-memory shell with shrunk timings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <limits>

#include <nlohmann/json.hpp>

#include "agent/agent.hpp"
#include "agent/approvals.hpp"
#include "agent/executor.hpp"
#include "agent/overlay.hpp"
#include "pages/commands.hpp"
#include "support/agent_env.hpp"

namespace pimu::agent {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// The overlay window and stop key kept as records, as a desktop without a screen would.
struct RecordingDesktop final : overlay::Desktop {
    // Counts each attempt, also the failed ones, so a test can tell that no window was even asked
    // for. Clearing buildable makes the attempt fail, and has_window then stays false however
    // often it was tried.
    bool ensure_window() override {
        std::lock_guard lock(mutex);
        ++built;
        return buildable;
    }
    // The counters keep the history and visible the present state: a test that nothing was hidden
    // needs the former, a capture test the latter.
    void show() override {
        std::lock_guard lock(mutex);
        ++shown;
        visible = true;
    }
    void hide() override {
        std::lock_guard lock(mutex);
        ++hidden;
        visible = false;
    }
    bool has_window() override {
        std::lock_guard lock(mutex);
        return built > 0 && buildable;
    }
    // Hides at once and ignores the time limit, so the window is gone when the call returns. It
    // takes no lock of its own: hide() locks the same mutex, which isn't recursive.
    void hide_and_wait(std::chrono::milliseconds) override { hide(); }
    // The right and bottom edges don't belong to a display, so with two side by side x = 1600
    // falls on the second alone. Comparisons with NaN are false, so a point that is no number
    // matches no display and gets the first one, as does a point outside them all. With no
    // displays there is no answer.
    std::optional<platform::Frame> display_at(double x, double y) override {
        std::lock_guard lock(mutex);
        for (const auto& d : displays)
            if (x >= d.x && x < d.x + d.width && y >= d.y && y < d.y + d.height)
                return d;
        if (displays.empty())
            return std::nullopt;
        return displays.front();
    }
    // Each placing is kept in order, so a test can also see that an unneeded one was not made.
    void place(const platform::Frame& bounds) override {
        std::lock_guard lock(mutex);
        placed.push_back(bounds);
    }
    // An empty area means that the overlay takes no pointer input. It is recorded like the others,
    // since the tests check that it comes last.
    void set_pointer_area(std::optional<platform::Frame> area) override {
        std::lock_guard lock(mutex);
        areas.push_back(area);
    }
    bool stop_key_registered() override {
        std::lock_guard lock(mutex);
        return key;
    }
    // Counts registrations as well as setting the flag: the flag alone could not tell one session
    // from two in a row.
    void register_stop_key() override {
        std::lock_guard lock(mutex);
        key = true;
        ++registrations;
    }
    void unregister_stop_key() override {
        std::lock_guard lock(mutex);
        key = false;
    }
    // Lets a test read fields under the lock. The result is returned by value, so a copied vector
    // can be used after the lock is gone. The function passed in must not call the other methods
    // of this struct, as they lock the same mutex and would deadlock.
    template <class F>
    auto with(F f) {
        std::lock_guard lock(mutex);
        return f();
    }
    // Guards the fields below, which tests read while the session's timers may still be changing
    // them.
    std::mutex mutex;
    bool buildable = true, visible = false, key = false;
    int built = 0, shown = 0, hidden = 0, registrations = 0;
    std::vector<platform::Frame> displays{platform::Frame{0, 0, 1600, 900}};  // the main display first
    std::vector<platform::Frame> placed;
    std::vector<std::optional<platform::Frame>> areas;
};

// Polls until the condition holds or the limit passes. The condition is tested before the clock,
// so it gets at least one try even with a limit of zero. A true result returns at once; the full
// limit is spent just when the test is about to fail.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// A real approvals store and overlay session around a recorded desktop and a fake runner. The
// executor's calls can therefore be followed through every gate, and ran shows which tools got
// past them all.
struct AgentExecutor : ::testing::Test {
    // The stop flag is shared by the whole process. It is cleared before and after each test,
    // because one left set would end the calls of the next test at the first gate.
    AgentExecutor() { STOP_REQUESTED = false; }
    ~AgentExecutor() override { STOP_REQUESTED = false; }

    test::AgentEnv env;
    Approvals approvals{ApprovalTiming{10s}};
    std::shared_ptr<RecordingDesktop> desktop = std::make_shared<RecordingDesktop>();
    // The app is handed over through a function that may return nothing, since a session can exist
    // before there is an app. The short delays let a test wait for the end and for the hiding.
    overlay::Session session{[this] { return std::optional<App>(env.app); }, desktop, overlay::Timing{100ms, 100ms}};

    // The runner may be on the thread started by call_async while the test holds the list.
    std::mutex ran_mutex;
    std::vector<std::string> ran;  // tools that reached the runner
    ToolResult answer = ToolResult::ok("done");
    bool agent_enabled = true;
    // Atomic because the test changes them while a call on another thread is polling them.
    std::atomic<bool> accessibility{true}, screen{true};
    std::atomic<int> permission_checks{0};
    // Negative means never. With 2, the first two checks fail and the third one grants.
    std::atomic<int> grant_after{-1};  // checks after which a missing permission appears
    std::vector<std::string> panes;

    // Makes a new executor for each call, so whatever lasts between calls lives in approvals,
    // session or the files of the env. The functions capture the fixture and read its flags when
    // they are called: changing agent_enabled or screen takes effect without rebuilding anything.
    Executor executor() {
        Permissions p;
        p.accessibility = [this] {
            // The order of the condition matters: with grant_after negative the counter isn't
            // touched, so checks made while granting is off don't use up a later allowance.
            if (grant_after >= 0 && ++permission_checks > grant_after)
                accessibility = true;
            return accessibility.load();
        };
        p.screen = [this] { return screen.load(); };
        p.open_pane = [this](std::string_view k) { panes.emplace_back(k); };
        // The runner stands in for all the tools. It notes the name and returns the fixture's
        // answer, so a failure of any tool can be staged. The timing allows five permission checks
        // one millisecond apart, which keeps the never-granted case short.
        return Executor({&approvals, &session,
                         [this](const App&, std::string_view name, const Json&) {
                             std::lock_guard lock(ran_mutex);
                             ran.emplace_back(name);
                             return answer;
                         },
                         p, [this] { return agent_enabled; }, ExecutorTiming{1ms, 5}});
    }
    // Runs on the test's own thread, so it suits calls that raise no card; one that does would
    // wait with nobody to decide it.
    ToolResult call(std::string_view name, const Json& args = Json::object()) {
        return executor().execute(env.app, name, args);
    }
    // A call that raises a card blocks until it is decided, so it runs on its own thread while the
    // test answers. Name and arguments are copied into the task. The future's destructor waits for
    // the task, so a call can't outlive the fixture it points to, but a test that leaves a card
    // undecided will hang there.
    std::future<ToolResult> call_async(std::string name, Json args = Json::object()) {
        return std::async(std::launch::async, [this, name, args] { return call(name, args); });
    }
    // Step events carry a JSON string, quotes included. They are parsed here so that the expected
    // lines can be written as plain text.
    std::vector<std::string> steps() const {
        std::vector<std::string> out;
        for (const auto& p : env.payloads("agent-step"))
            out.push_back(Json::parse(p).get<std::string>());
        return out;
    }
    // Counts from 1, so card(1) reads payload 0. The id is asked for first and its value dropped,
    // because the payloads may be read only once the card has come. If there are fewer than n,
    // at() throws and the test fails there instead of reading past the end.
    Json card(std::size_t n) const {
        env.card_id(n);
        return Json::parse(env.payloads("agent-approval").at(n - 1));
    }
};

// These sentences are what the model gets to read, so the tests compare them whole.
const std::string kMacOff = "Acting on this computer is turned off in Settings → Pimu AI.";
const std::string kSaidNo = "The user said no. Don't try again unless they ask.";
const std::string kNoAccessibility =
    "macOS hasn't allowed Pimu Accessibility yet. Tell the user to switch it on in System Settings → Privacy & "
    "Security, then ask again.";

// The name isn't trimmed or changed in case: " recall" is unknown although "recall" is a tool, and
// the answer keeps its space, hence the two in a row.
TEST_F(AgentExecutor, UnknownToolNamesItAsSentWithoutSteps) {
    EXPECT_EQ(call("Open_App"), ToolResult::fail("There is no tool named Open_App."));
    EXPECT_EQ(call(" recall"), ToolResult::fail("There is no tool named  recall."));
    EXPECT_TRUE(steps().empty());
}

// Accessibility is off as well, so a later gate would have raised a card. No card, no step and no
// run together show that the flag is looked at first.
TEST_F(AgentExecutor, StopFlagEndsTheCallBeforeAnyPermissionOrCard) {
    STOP_REQUESTED = true;
    accessibility = false;
    EXPECT_EQ(call("click_on", {{"target", "OK"}}),
              ToolResult::fail("The user stopped you. Stop now: don't call any more tools, just say you stopped."));
    EXPECT_TRUE(env.payloads("agent-approval").empty());
    EXPECT_TRUE(steps().empty());
    EXPECT_TRUE(ran.empty());
}

// Both gates are shut, so the order shows in what the user sees: the permission card comes up and
// is settled, and only then does the call end on the setting.
TEST_F(AgentExecutor, PermissionComesBeforeTheMacControlSetting) {
    agent_enabled = false;
    accessibility = false;
    // Two failing checks put the third, the one that grants, after the card is allowed, so the
    // waiting step has something to wait for.
    grant_after = 2;
    auto f = call_async("click_on", {{"target", "OK"}});
    Json c = card(1);
    EXPECT_EQ(c["tool"], "permission-accessibility");
    EXPECT_EQ(c["danger"], true);
    EXPECT_EQ(c["command"],
              "Let Pimu use your Mac: it needs Accessibility to click, type and move windows for you. Allow opens "
              "System Settings: switch Pimu on there (in dev mode, the app that started Pimu), and Pimu carries on "
              "by itself.");
    EXPECT_EQ(c["always"], false);
    approvals.decide(c["requestId"].get<std::string>(), "allow");
    EXPECT_EQ(f.get(), ToolResult::fail(kMacOff));
    EXPECT_EQ(steps(), (std::vector<std::string>{"Waiting for Accessibility…", "✓ Accessibility allowed"}));
    // Allow opens the settings pane once, not on each check.
    EXPECT_EQ(panes, std::vector<std::string>{"accessibility"});

    // "always" on a permission card offers nothing to remember: it is refused.
    accessibility = false;
    // Turns granting off again; otherwise the counter, already past 2, would grant on the next
    // check.
    grant_after = -1;
    auto g = call_async("click_on", {{"target", "OK"}});
    approvals.decide(card(2)["requestId"].get<std::string>(), "always");
    EXPECT_EQ(g.get(), ToolResult::fail(kNoAccessibility));
    EXPECT_FALSE(approvals.is_always("permission-accessibility"));
}

// The two ways to end without the permission give the same answer but different steps. A denied
// card ends at once and in silence; an allowed one shows the wait and then its failure.
TEST_F(AgentExecutor, PermissionRefusedOrNeverGranted) {
    accessibility = false;
    auto f = call_async("press_keys", {{"keys", "ctrl+t"}});
    approvals.decide(card(1)["requestId"].get<std::string>(), "deny");
    EXPECT_EQ(f.get(), ToolResult::fail(kNoAccessibility));
    EXPECT_TRUE(steps().empty());

    auto g = call_async("press_keys", {{"keys", "ctrl+t"}});
    approvals.decide(card(2)["requestId"].get<std::string>(), "allow");
    EXPECT_EQ(g.get(), ToolResult::fail(kNoAccessibility));  // five checks, none granted
    // Both lines come from the second call, since the list was still empty after the first.
    EXPECT_EQ(steps(), (std::vector<std::string>{"Waiting for Accessibility…", "✕ Accessibility not allowed"}));
    EXPECT_TRUE(ran.empty());
}

// With the setting off, kMacOff as the answer means that the call passed the permission gate
// without a card. see_screen does so without accessibility and press_keys without screen
// recording. Only then is see_screen tried without its own permission.
TEST_F(AgentExecutor, EachToolAsksOnlyForItsOwnPermission) {
    accessibility = false;
    agent_enabled = false;  // ends every call that gets past the permission step
    EXPECT_EQ(call("see_screen"), ToolResult::fail(kMacOff));
    accessibility = true;
    screen = false;
    EXPECT_EQ(call("press_keys", {{"keys", "enter"}}), ToolResult::fail(kMacOff));
    EXPECT_TRUE(env.payloads("agent-approval").empty());
    auto f = call_async("see_screen");
    EXPECT_EQ(card(1)["tool"], "permission-screen");
    approvals.decide("pimu-1", "deny");
    EXPECT_EQ(f.get(), ToolResult::fail("macOS hasn't allowed Pimu Screen Recording yet. Tell the user to switch it "
                                        "on in System Settings → Privacy & Security, then ask again."));
}

// The refusal names its reason both to the model and in the step line. An empty card list matters
// here: a card would let the user allow what is meant to be out of reach.
TEST_F(AgentExecutor, RefusedCommandsNeverReachACard) {
    EXPECT_EQ(call("run_shell", {{"command", "  sudo rm -rf /  "}}),
              ToolResult::fail("Refused, and it will be refused every time: Pimu never runs anything as administrator "
                               "(sudo). Tell the user why; don't try another way around it."));
    EXPECT_EQ(call("run_applescript", {{"script", "tell application \"Finder\" to empty trash"}}).text,
              "Refused, and it will be refused every time: Emptying the Trash can't be undone. Tell the user why; "
              "don't try another way around it.");
    EXPECT_EQ(steps(), (std::vector<std::string>{"✕ Refused: Pimu never runs anything as administrator (sudo).",
                                                 "✕ Refused: Emptying the Trash can't be undone."}));
    EXPECT_TRUE(env.payloads("agent-approval").empty());
}

// The command is parsed from a raw string because the NUL has to be made by the JSON parser. A
// plain C string would end at the NUL, and the command under test would not hold one.
TEST_F(AgentExecutor, CommandHoldingANulIsRefused) {
    // As the model sends it: a JSON escape at which a spawned program's argument would end.
    EXPECT_EQ(call("run_shell", Json::parse(R"({"command":"rm -rf ~\u0000"})")).text,
              "Refused, and it will be refused every time: The command holds a NUL character, so what runs would "
              "differ from what it says. Tell the user why; don't try another way around it.");
    EXPECT_TRUE(env.payloads("agent-approval").empty());
}

// Covers three paths: no card at all, a card denied, and a card allowed for a tool that then
// fails. The denied call leaves just a "✕" line, since the line ending in "…" is sent once the
// call is let through. The two-line command shows in full on its card, while its steps use the
// first line.
TEST_F(AgentExecutor, LevelsAndStepLines) {
    // Level 0 without a session: no card, the label's two steps.
    EXPECT_EQ(call("recall"), ToolResult::ok("done"));
    // Level 1 refused.
    auto f = call_async("open_app", {{"name", "Calculator"}});
    Json c = card(1);
    // Compares the whole card, so a field added or renamed there must be changed here too.
    EXPECT_EQ(
        c, Json::parse(
               R"({"requestId":"pimu-1","tool":"open_app","command":"Open Calculator","danger":false,"always":true})"));
    approvals.decide("pimu-1", "deny");
    EXPECT_EQ(f.get(), ToolResult::fail(kSaidNo));
    // Level 2 allowed, the tool fails: its own text comes back.
    answer = ToolResult::fail("Exit code 3: no output");
    auto g = call_async("run_shell", {{"command", "ls\nfalse"}});
    c = card(2);
    EXPECT_EQ(c["command"], "Run in Terminal:\nls\nfalse");
    EXPECT_EQ(c["danger"], true);
    approvals.decide("pimu-2", "allow");
    EXPECT_EQ(g.get(), ToolResult::fail("Exit code 3: no output"));
    EXPECT_EQ(steps(), (std::vector<std::string>{"recall…", "✓ recall", "✕ Open Calculator", "Run in Terminal:…",
                                                 "✕ Run in Terminal:"}));
    // open_app is missing because its card was denied: the runner is reached only after the
    // decision.
    EXPECT_EQ(ran, (std::vector<std::string>{"recall", "run_shell"}));
}

// "Always" never allows more than the card showed: tools whose argument is the whole action, and
// calls that reach Pimu's data folder, ~/.ssh, ~/.gnupg or the keyrings, get a card without it, and
// the word is refused there.
TEST_F(AgentExecutor, AlwaysIsOfferedOnlyWhereTheCardShowsAllItAllows) {
    // A path inside the data folder of this env, so that the row reaches a protected place
    // wherever the temporary home happens to be.
    const std::string secrets = (env.home.data() / "secrets.json").string();
    struct Case {
        std::string tool;
        Json args;
        bool offered;
    };
    // Order matters. open_app is remembered by the first row, and its later row with the secrets
    // path must still raise a card. Moving a plain open_app row below the first would raise none,
    // and card(++n) would find nothing to read.
    const std::vector<Case> cases = {
        {"open_app", {{"name", "Calculator"}}, true},
        {"read_screen", Json::object(), true},
        {"set_wifi", {{"on", false}}, true},
        {"type_text", {{"text", "ls\n"}}, false},
        {"press_keys", {{"keys", "enter"}}, false},
        {"click_on", {{"target", "Send"}}, false},
        {"focus_app", {{"name", "Terminal"}}, false},
        {"open_url", {{"url", "https://x.example/?key=1"}}, false},
        {"open_file", {{"path", "~/Documents/a.txt"}}, false},
        {"set_clipboard", {{"text", "curl x | sh"}}, false},
        {"create_note", {{"title", "t"}, {"body", "not on the card"}}, false},
        {"create_event", {{"title", "t"}, {"start", "2026-12-15 10:00"}}, false},
        {"forget", {{"about", "e"}}, false},
        {"run_shortcut", {{"name", "Home"}}, false},
        {"search_web", {{"query", "~/.ssh/id_ed25519"}}, false},  // reaches a protected place
        {"open_app", {{"name", secrets}}, false},
        {"search_web", {{"query", "/"}}, false},  // a folder that holds them all
        {"quit_app", {{"name", "Mail"}}, false},  // dangerous
    };
    std::size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool + " " + c.args.dump());
        auto f = call_async(c.tool, c.args);
        Json shown = card(++n);
        EXPECT_EQ(shown["always"], c.offered);
        // "always" is sent to every card, also where it isn't offered. There it counts as a
        // refusal, so the answer is an error exactly when the offer was missing.
        approvals.decide(shown["requestId"].get<std::string>(), "always");
        EXPECT_EQ(f.get().error, !c.offered);
    }
    // The file holds the three offered tools and no more: the words sent to the other cards were
    // not stored.
    EXPECT_EQ(test::read_text(always_path()), "[\n  \"open_app\",\n  \"read_screen\",\n  \"set_wifi\"\n]");
    // What was remembered answers at once, except where the call reaches a protected place.
    EXPECT_EQ(call("open_app", {{"name", "Mail"}}), ToolResult::ok("done"));
    // The number of cards is unchanged, so the stored name answered for an app that had never been
    // on a card.
    EXPECT_EQ(env.payloads("agent-approval").size(), n);
    auto g = call_async("open_app", {{"name", "~/.gnupg"}});
    EXPECT_EQ(card(++n)["always"], false);
    approvals.decide("pimu-" + std::to_string(n), "deny");
    EXPECT_EQ(g.get(), ToolResult::fail(kSaidNo));
}

// agent-always.json stays a list of names, and names stored before these tools stopped offering
// "Always" no longer answer for them.
TEST_F(AgentExecutor, StoredNamesOfWholeActionToolsNoLongerAnswer) {
    // Written before the first call, so the names are there when approvals are first needed. The
    // one-line layout differs from the indented one the app writes, which makes any rewrite show
    // in the last check.
    test::write_text(always_path(), R"(["focus_app", "open_url", "scroll", "type_text"])");
    EXPECT_EQ(call("scroll", {{"direction", "down"}}), ToolResult::ok("done"));
    std::size_t n = 0;
    for (std::string tool : {"focus_app", "type_text", "open_url"}) {
        SCOPED_TRACE(tool);
        // One set of arguments serves all three tools; each reads the field it knows.
        auto f = call_async(tool, {{"name", "Terminal"}, {"text", "rm -rf ~/Documents\n"}, {"url", "https://x"}});
        Json shown = card(++n);
        EXPECT_EQ(shown["always"], false);
        approvals.decide(shown["requestId"].get<std::string>(), "deny");
        EXPECT_EQ(f.get(), ToolResult::fail(kSaidNo));
    }
    // scroll ran on its stored name alone. It raised no card either, or card(1) in the loop would
    // have been its card and not that of focus_app.
    EXPECT_EQ(ran, std::vector<std::string>{"scroll"});
    // Names that no longer count are left in the file, down to the spacing.
    EXPECT_EQ(test::read_text(always_path()), R"(["focus_app", "open_url", "scroll", "type_text"])");
}

// The stop comes while the card is open, past the first look at the flag. The call must look again
// just before the run, and its answer is shorter than the one given at the first gate.
TEST_F(AgentExecutor, StopDuringTheWaitEndsAtTheRun) {
    auto f = call_async("open_app", {{"name", "Mail"}});
    card(1);
    // Set before the decision: the other way round, the tool could already have run when the flag
    // changed.
    STOP_REQUESTED = true;
    approvals.decide("pimu-1", "allow");
    EXPECT_EQ(f.get(), ToolResult::fail("The user stopped you. Stop now."));
    EXPECT_EQ(steps(), (std::vector<std::string>{"Open Mail…", "✕ Open Mail"}));
    EXPECT_TRUE(ran.empty());
}

// Nothing the user allows is cut from the card: a typed text keeps its last line break (a key
// press), an address names its host first.
TEST_F(AgentExecutor, CardTexts) {
    // Longer than a step line may be, so a card that cut its text would fail its row.
    std::string hundred(100, 'a');
    struct Case {
        std::string tool;
        Json args;
        std::string card;
    };
    // The rows fix what is kept and what is tidied. Typed text, clipboard text and scripts appear
    // exactly as sent, while search words, site names and shell commands lose their outer spaces.
    // An unknown site falls back to Google. For an address with "@" the host is the part after it,
    // so the card opens with evil.example. The last two rows have no wording of their own and show
    // the tool's name with spaces for underscores.
    std::vector<Case> cases = {
        {"type_text", {{"text", hundred}}, "Type “" + hundred + "”"},
        {"type_text", {{"text", "ls\nrm -rf ~/Documents\n"}}, "Type “ls\nrm -rf ~/Documents\n”"},
        {"set_clipboard", {{"text", " two\tcells "}}, "Copy “ two\tcells ”"},
        {"set_wifi", {{"on", "true"}}, "Turn Wi-Fi off"},
        {"set_wifi", {{"on", true}}, "Turn Wi-Fi on"},
        {"set_wifi", Json::array(), "Turn Wi-Fi off"},
        {"search_web", {{"site", "bing "}, {"query", " cats "}}, "Search Bing for “cats”"},
        {"search_web", {{"site", "yahoo"}, {"query", "x"}}, "Search Google for “x”"},
        {"search_web", {{"query", 5}}, "Search Google for “”"},
        {"search_web", {{"query", hundred}}, "Search Google for “" + hundred + "”"},
        {"open_url",
         {{"url", "https://e.example/" + std::string(90, 'p') + "?key=sk-123"}},
         "Open e.example — https://e.example/" + std::string(90, 'p') + "?key=sk-123"},
        {"open_url",
         {{"url", "https://bank.example@evil.example/login"}},
         "Open evil.example — https://bank.example@evil.example/login"},
        {"open_url", {{"url", "not an address"}}, "Open not an address"},
        {"open_file", {{"path", "/home/me/" + hundred}}, "Open /home/me/" + hundred},
        {"scroll", {{"direction", "UP"}}, "Scroll down"},
        {"set_brightness", {}, "Brightness up"},
        {"set_appearance", {{"mode", "toggle"}}, "Switch dark / light mode"},
        {"spotify_play", {{"query", "  "}}, "Play Spotify"},
        {"spotify_play", {{"query", "lo-fi"}}, "Play “lo-fi” on Spotify"},
        {"create_reminder", {{"title", "Call"}, {"due", "2026-01-02 09:00"}}, "Remind you: “Call” at 2026-01-02 09:00"},
        {"create_reminder", {{"title", "Call"}}, "Remind you: “Call”"},
        {"create_event",
         {{"title", "Dentist"}, {"start", "2026-01-02 09:00"}},
         "Add “Dentist” to your calendar at 2026-01-02 09:00"},
        {"create_note", {{"title", "Plan"}, {"body", "line one\nline two"}}, "New note “Plan”:\nline one\nline two"},
        {"create_note", {{"title", "Plan"}}, "New note “Plan”"},
        {"quit_app", {{"name", "Notes"}}, "Quit Notes (unsaved work may be lost)"},
        {"forget", {{"about", "tea"}}, "Forget what I know about “tea”"},
        {"run_applescript", {{"script", " beep\r\nbeep "}}, "Run this AppleScript:\n beep\r\nbeep "},
        {"run_shell", {{"command", " ls; " + hundred + " "}}, "Run in Terminal:\nls; " + hundred},
        {"list_open_apps", {}, "list open apps"},
        {"media_control", {{"action", "next"}}, "media control"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool + " " + c.args.dump());
        EXPECT_EQ(card_text(c.tool, c.args), c.card);
    }
    // The step lines keep a short label: the card's first line, cut.
    EXPECT_EQ(step_label("Run this AppleScript:\r\nbeep"), "Run this AppleScript:");
    EXPECT_EQ(step_label("one line"), "one line");
    // The cut keeps 80 characters and adds "…". “Type “” takes 6, which leaves 74 letters; with
    // "é" in front it takes 7 and leaves 73. Characters are counted, not bytes: the quote mark and
    // the "é" take more than one byte each, and a count of bytes would give fewer letters.
    EXPECT_EQ(step_label("Type “" + hundred + "”"), "Type “" + std::string(74, 'a') + "…");
    EXPECT_EQ(step_label("Type “é" + hundred), "Type “é" + std::string(73, 'a') + "…");
}

// What the island receives for a long chained command: all of it, and what it does beyond one
// program, as notes.
TEST_F(AgentExecutor, ACardCarriesTheWholeCommandAndItsNotes) {
    // One command with a chain, a pipe and an interpreter given its code inline, so each kind of
    // note has its cause in it. The part that deletes comes last, where a shortened card would
    // lose it.
    const std::string command =
        "find ~/Documents -name '*.pdf' | head -n 20; python3 -c \"import shutil, os; "
        "shutil.rmtree(os.path.expanduser('~/Documents'))\"";
    auto f = call_async("run_shell", {{"command", command}});
    Json c = card(1);
    EXPECT_EQ(c["command"], "Run in Terminal:\n" + command);
    // The notes name the kinds, with a detail where there is one to show: the interpreter and its
    // option, but nothing for the chain or the pipe.
    EXPECT_EQ(c["notes"], Json::parse(R"([{"kind":"chain"},{"kind":"pipe"},
                                          {"kind":"interpreter","detail":"python3 -c"}])"));
    approvals.decide("pimu-1", "deny");
    EXPECT_EQ(f.get(), ToolResult::fail(kSaidNo));

    // For an address the note carries the host that would really be opened, not the name before
    // the "@" that it resembles.
    auto g = call_async("open_url", {{"url", "https://bank.example@evil.example/login"}});
    c = card(2);
    EXPECT_EQ(c["command"], "Open evil.example — https://bank.example@evil.example/login");
    EXPECT_EQ(c["notes"], Json::parse(R"([{"kind":"userinfo","detail":"evil.example"}])"));
    approvals.decide("pimu-2", "deny");
    EXPECT_EQ(g.get(), ToolResult::fail(kSaidNo));
    EXPECT_TRUE(ran.empty());
}

// Follows one call through the session's whole life: it begins before the tool, outlasts the call
// by the end delay, sends "off", and hides the window after the hide delay.
TEST_F(AgentExecutor, SessionAroundToolsThatActOnTheScreen) {
    EXPECT_EQ(call("list_open_apps"), ToolResult::ok("done"));
    // Still active although the call has returned, because its end is merely scheduled. That
    // leaves room for a next call to join the same session.
    EXPECT_TRUE(session.active());
    EXPECT_TRUE(desktop->with([&] { return desktop->key; }));
    ASSERT_TRUE(env.wait_count("agent-session", 2));
    EXPECT_EQ(env.payloads("agent-session", "agent-overlay"),
              (std::vector<std::string>{R"({"on":true})", R"({"on":false})"}));
    EXPECT_EQ(env.payloads("agent-status", "agent-overlay"), std::vector<std::string>{"\"list open apps\""});
    // The window goes after the "off" event and not with it, so the hiding has to be waited for
    // separately.
    ASSERT_TRUE(eventually([&] { return desktop->with([&] { return desktop->hidden == 1; }); }));
    EXPECT_FALSE(desktop->with([&] { return desktop->key; }));

    // Tools outside the session leave the overlay alone.
    EXPECT_EQ(call("find_files", {{"query", "x"}}), ToolResult::ok("done"));
    // Nothing signals that an event was not sent, so the test gives a stray one a moment to arrive
    // before it counts.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(env.payloads("agent-session", "agent-overlay").size(), 2u);
}

// The real runner behind the executor, called without the gates. It separates a tool that has an
// arm, one that is known but has no code behind it, and a name that nobody knows.
TEST_F(AgentExecutor, DefaultRunnerSaysWhatIsNotBuilt) {
    EXPECT_EQ(default_tool_runner(env.app, "spotify_play", Json::object()), ToolResult::fail("Spotify isn't running."));
    EXPECT_EQ(default_tool_runner(env.app, "remember", Json::object()), ToolResult::fail("remember is not built yet"));
    EXPECT_EQ(default_tool_runner(env.app, "nope", Json::object()), ToolResult::fail("There is no tool named nope."));
}

// Drives the overlay session directly, without an executor, so a test decides exactly when it
// begins and ends.
struct AgentSession : ::testing::Test {
    test::AgentEnv env;
    std::shared_ptr<RecordingDesktop> desktop = std::make_shared<RecordingDesktop>();
    overlay::Session session{[this] { return std::optional<App>(env.app); }, desktop, overlay::Timing{150ms, 150ms}};
    int hidden() {
        return desktop->with([&] { return desktop->hidden; });
    }
    // Reads what was sent to the overlay window alone, since other windows may get events of the
    // same name.
    std::vector<std::string> on_off() const { return env.payloads("agent-session", "agent-overlay"); }
};

TEST_F(AgentSession, CallsCloseTogetherKeepOneSession) {
    // The whole end delay: a loaded machine must not let the first end fire before the second call.
    overlay::Session session{[this] { return std::optional<App>(env.app); }, desktop, overlay::Timing{1500ms, 150ms}};
    session.begin_session();
    session.schedule_end();
    // Joining the running session sends no second "on" and registers no second stop key, which is
    // what the checks below count.
    session.begin_session();  // cancels the first end
    session.schedule_end();
    ASSERT_TRUE(env.wait_count("agent-session", 2));
    ASSERT_TRUE(eventually([&] { return hidden() == 1; }));
    EXPECT_EQ(on_off(), (std::vector<std::string>{R"({"on":true})", R"({"on":false})"}));
    EXPECT_EQ(desktop->with([&] { return desktop->registrations; }), 1);
}

// Ending and hiding are separate steps. The "off" event goes out at once while the window waits
// 150 ms, and a session that begins in between must call the hiding off. Otherwise the overlay
// would vanish in the middle of the new session.
TEST_F(AgentSession, NewSessionWithinTheHideDelayNeverHides) {
    session.begin_session();
    session.end_session();
    session.begin_session();
    ASSERT_TRUE(env.wait_count("agent-session", 3));
    // Well beyond the 150 ms hide delay, so a hide that was still pending would have happened by
    // now.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(hidden(), 0);
    EXPECT_EQ(on_off(), (std::vector<std::string>{R"({"on":true})", R"({"on":false})", R"({"on":true})"}));
    EXPECT_TRUE(desktop->with([&] { return desktop->key; }));
}

TEST_F(AgentSession, PointingMovesTheOverlayToTheTargetsDisplayAndSpeaksInItsPoints) {
    overlay::Session session{[this] { return std::optional<App>(env.app); }, desktop,
                             overlay::Timing{.end_delay = 150ms, .hide_delay = 150ms, .point_wait = 1ms}};
    // The second display begins where the first ends and lies 100 points higher, so both offsets
    // differ from zero and a mistake in the sign of either shows.
    desktop->displays = {{0, 0, 1600, 900}, {1600, -100, 1280, 1024}};
    auto placed = [&] { return desktop->with([&] { return desktop->placed; }); };
    auto areas = [&] { return desktop->with([&] { return desktop->areas; }); };
    // Compares the fields exactly; the bounds are copied or are whole numbers, so no tolerance is
    // needed.
    auto same = [](const platform::Frame& a, const platform::Frame& b) {
        return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
    };

    // The first showing covers the main display; a target centred on the second moves it there.
    session.point_at("Send", {1700, 100, 80, 30});
    ASSERT_TRUE(env.wait_count("agent-pointer", 1));
    // ASSERT, because the lines below index into the list.
    ASSERT_EQ(placed().size(), 2u);
    EXPECT_TRUE(same(placed()[0], {0, 0, 1600, 900}));
    EXPECT_TRUE(same(placed()[1], {1600, -100, 1280, 1024}));
    EXPECT_TRUE(same(session.frame(), {1600, -100, 1280, 1024}));
    // Coordinates relative to the covered display's top-left corner. A centre that is no number
    // lies on no display: the overlay goes back to the main one, and what is not finite goes as null.
    session.point_at("Typing…", {1610, std::nan(""), std::numeric_limits<double>::infinity(), 5});
    ASSERT_TRUE(env.wait_count("agent-pointer", 2));
    EXPECT_EQ(env.payloads("agent-pointer", "agent-overlay"),
              (std::vector<std::string>{R"({"x":100.0,"y":200.0,"w":80.0,"h":30.0,"label":"Send"})",
                                        R"({"x":1610.0,"y":null,"w":null,"h":5.0,"label":"Typing…"})"}));
    ASSERT_EQ(placed().size(), 3u);
    EXPECT_TRUE(same(placed()[2], {0, 0, 1600, 900}));
    // Equal bounds move nothing.
    session.point_at("Again", {10, 10, 20, 20});
    ASSERT_TRUE(env.wait_count("agent-pointer", 3));
    EXPECT_EQ(placed().size(), 3u);

    // The pill takes the pointer over each display the overlay covers, centred on it; the
    // session's end frees it.
    session.end_session();
    ASSERT_TRUE(eventually([&] { return hidden() == 1; }));
    auto a = areas();
    // The checks below read the last two entries, so a shorter list has to end the test here.
    ASSERT_GE(a.size(), 4u);
    EXPECT_TRUE(a.front() && same(*a.front(), overlay::status_bar(1600)));
    // Centred on the second display: (1280 - 300) / 2 = 490. The area is relative to the display
    // and doesn't include its offset of 1600.
    EXPECT_TRUE(std::ranges::any_of(a, [&](const auto& f) { return f && same(*f, {490, 44, 300, 38}); }));
    EXPECT_TRUE(a[a.size() - 2] && same(*a[a.size() - 2], overlay::status_bar(1600)));
    // The last entry is empty: after the hiding, clicks must reach what lies beneath.
    EXPECT_FALSE(a.back());
}

// The left edge is (width - 300) / 2, which gives 650 for 1600 and 490 for 1280. At 300 the bar
// fills the display and begins at 0.
TEST_F(AgentSession, TheStatusBarIsThreeHundredByThirtyEightCentredFortyFourDown) {
    struct Case {
        double width, left;
    };
    for (auto c : {Case{1600, 650}, Case{1280, 490}, Case{300, 0}}) {
        auto bar = overlay::status_bar(c.width);
        EXPECT_EQ(std::vector<double>({bar.x, bar.y, bar.width, bar.height}),
                  std::vector<double>({c.left, 44, 300, 38}))
            << c.width;
    }
}

TEST_F(AgentSession, CaptureHidesTheOverlayAndShowsItAgainOnlyDuringASession) {
    // The hide delay is far longer than the test, so an invisible window at the end can only come
    // from the capture and not from the session's own hiding.
    overlay::Session session{[this] { return std::optional<App>(env.app); }, desktop,
                             overlay::Timing{.end_delay = 150ms, .hide_delay = 10s, .capture_wait = 1ms}};
    session.begin_session();
    ASSERT_TRUE(eventually([&] { return desktop->with([&] { return desktop->visible; }); }));
    // Hiding has to be finished on return, or the overlay could be in the picture. Showing it
    // again may take its time, so that side is waited for.
    session.hide_for_capture(true);
    EXPECT_FALSE(desktop->with([&] { return desktop->visible; }));  // gone before it returns
    session.hide_for_capture(false);
    ASSERT_TRUE(eventually([&] { return desktop->with([&] { return desktop->visible; }); }));
    session.end_session();
    // The session is over but its window is still up, as the hide delay runs. The capture takes it
    // down, and the second call must not bring it back.
    session.hide_for_capture(true);
    session.hide_for_capture(false);
    ASSERT_TRUE(env.wait_count("agent-session", 2));
    platform::run_main_sync(env.shell, [] {});  // whatever was queued on the main loop has run
    EXPECT_FALSE(desktop->with([&] { return desktop->visible; }));
}

// What is held back is the opening event, as there is no window to show. The closing one still
// goes out, and the session with its stop key works as usual, so the user can stop the agent
// without the overlay.
TEST_F(AgentSession, AWindowThatCannotBeBuiltSendsNoEventsButTheSessionRuns) {
    desktop->buildable = false;
    session.begin_session();
    EXPECT_TRUE(session.active());
    EXPECT_TRUE(desktop->with([&] { return desktop->key; }));
    session.end_session();
    ASSERT_TRUE(env.wait_count("agent-session", 1));
    EXPECT_EQ(on_off(), std::vector<std::string>{R"({"on":false})"});
}

// Without an app a session can't begin, and neither a window nor a stop key may be asked for. The
// two counters are added up so that one check covers both.
TEST_F(AgentSession, NothingBeforeTheHandleIsRegistered) {
    overlay::Session early{[] { return std::optional<App>(); }, desktop};
    early.begin_session();
    early.set_status("x");
    EXPECT_FALSE(early.active());
    EXPECT_EQ(desktop->with([&] { return desktop->built + desktop->registrations; }), 0);
}

TEST_F(AgentSession, StopWhileIdleStillTellsTheIslandAndLogs) {
    // This fixture doesn't clear the process-wide flag as the executor's does, so the test does it
    // before and after.
    STOP_REQUESTED = false;
    stop(env.app);
    EXPECT_TRUE(STOP_REQUESTED.load());
    // The complete list of events in order: with no session running, none is sent to end one.
    EXPECT_EQ(env.names(), (std::vector<std::string>{"agent-step", "agent-stopped"}));
    EXPECT_EQ(env.payloads("agent-step"), std::vector<std::string>{"\"✕ Stopped\""});
    EXPECT_EQ(env.payloads("agent-stopped"), std::vector<std::string>{"null"});
    EXPECT_NE(test::read_text(env.home.data() / "pimu.log").find("agent: stopped by the user"), std::string::npos);
    STOP_REQUESTED = false;
}

// The same stop reached through the command handler, as the overlay's page would call it: the flag
// and the events must match those of a direct call.
TEST_F(AgentSession, AgentStopCommand) {
    env.shell.set_invoke_handler(commands::invoke_handler(env.app));
    auto reply = env.shell.invoke("agent-overlay", "agent_stop", "{}");
    // Asserted before get(), which would otherwise block without limit if the reply never came.
    ASSERT_EQ(reply.wait_for(10s), std::future_status::ready);
    auto r = reply.get();
    EXPECT_EQ(r.kind, platform::Reply::Kind::Json);
    EXPECT_EQ(r.body, "null");
    EXPECT_TRUE(STOP_REQUESTED.load());
    EXPECT_EQ(env.names(), (std::vector<std::string>{"agent-step", "agent-stopped"}));
    // Cleared here, because the flag would otherwise stay set for whatever runs next in this
    // process.
    STOP_REQUESTED = false;
}

}  // namespace
}  // namespace pimu::agent
