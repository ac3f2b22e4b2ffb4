/*
 * Runs the whole application on an in-memory shell, or as a child process, and checks which steps
 * ran, in what order and with what outcome. The tests act through Options: the recorder receives a
 * record of each step, supplied replaces the body of a named step, and on_running is called once
 * the loop runs. run_once quits at that point, so its records reach from start-up to shutdown,
 * while DesktopRun keeps the loop on its own thread so that a test can act on the live
 * application. The stop flags are shared by the whole process and outlast a run, so a test that
 * relies on one clears it first.
 */
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "agent/agent.hpp"
#include "app/app.hpp"
#include "app/desktop_steps.hpp"
#include "chat/files.hpp"
#include "core/flags.hpp"
#include "core/shared.hpp"
#include "island/island.hpp"
#include "pages/shortcuts.hpp"
#include "pages/single_instance.hpp"
#include "platform/headless/global_shortcuts.hpp"
#include "platform/headless/shell.hpp"
#include "platform/headless/tray.hpp"
#include "support/fifo.hpp"
#include "support/temp_home.hpp"
#include "support/tree_paths.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pimu::app::Outcome;
using pimu::app::Phase;
using pimu::app::StepRecord;
using pimu::test::read_text;
using pimu::test::TempHome;
using pimu::test::write_text;

namespace {

// Short names for phases and outcomes, so that the tables of expected steps read as phase, step,
// outcome.
constexpr auto S = Phase::StartUp;
constexpr auto U = Phase::Setup;
constexpr auto D = Phase::Shutdown;
constexpr auto ran = Outcome::Ran;
constexpr auto nb = Outcome::NotBuiltYet;
constexpr auto skipped = Outcome::Skipped;

// The exit code stays -1 until run_app has returned, which no test here takes for a real result.
struct Run {
    std::vector<StepRecord> steps;
    int exit_code = -1;
};

// Runs the whole application on a headless shell and asks it to exit as soon as its loop runs.
Run run_once(pimu::platform::headless::Shell& shell, pimu::app::Options options = {}) {
    // The two default bodies below are added with try_emplace, so a test that already supplied its
    // own body for one of those steps keeps it.
    Run run;
    // This replaces any recorder the caller set. It holds run by reference, which works because
    // run_app returns only when the loop and the shutdown are over.
    options.recorder = [&](const StepRecord& r) { run.steps.push_back(r); };
    // The hook program is not beside the test binaries; installing it has tests of its own.
    options.supplied.try_emplace("install the hook program",
                                 [](pimu::app::Context&) -> std::expected<void, std::string> { return {}; });
    // A pre-warm would look for Claude Code on a thread of its own and log after the test's HOME
    // is gone; the warm sessions have tests of their own.
    options.supplied.try_emplace("claude_code::prewarm",
                                 [](pimu::app::Context&) -> std::expected<void, std::string> { return {}; });
    // Quitting from inside the loop, rather than before it, lets setup finish and the shutdown
    // steps be recorded too.
    options.on_running = [](pimu::platform::Shell& s) { s.quit(); };
    run.exit_code = pimu::app::run_app(shell, std::move(options));
    return run;
}

// Drops the first 20 characters of each longer line, so that tests compare only the text after
// that prefix. A line of 20 characters or fewer is kept whole.
std::vector<std::string> log_lines(const TempHome& home) {
    std::vector<std::string> out;
    std::istringstream in(read_text(home.data() / "pimu.log"));
    for (std::string line; std::getline(in, line);)
        out.push_back(line.size() > 20 ? line.substr(20) : line);
    return out;
}

// Keeps the recorded order, but two neighbours in the result may have had steps of another phase
// between them.
std::vector<StepRecord> in_phase(const std::vector<StepRecord>& all, Phase phase) {
    std::vector<StepRecord> out;
    for (const auto& r : all)
        if (r.phase == phase)
            out.push_back(r);
    return out;
}

// Shutdown sets both flags and they live as long as the process. Without this, a run in an earlier
// test would leave them true and the checks after shutdown would prove nothing.
void reset_flags() {
    pimu::chat::STOP_REQUESTED = false;
    pimu::voice::STOP_REQUESTED = false;
}

}  // namespace

// The whole list is compared entry by entry, so a step that is added, moved or given another
// outcome in the application needs the same change here.
TEST(AppTest, StartUpSetupAndShutdownRunInTheirOrder) {
    TempHome home;
    reset_flags();
    pimu::platform::headless::Shell shell;
    // The last setup step, run as it is, also keeps the application to look at afterwards.
    std::optional<pimu::App> app;
    pimu::app::Options options;
    // Keeps a handle on the application that outlives run_app, then calls the real body, so the
    // step still does its work and is recorded as usual.
    options.supplied["shortcuts::apply"] = [&](pimu::app::Context& c) {
        app.emplace(c.app);
        return pimu::app::apply_shortcuts(c);
    };
    auto run = run_once(shell, std::move(options));
    EXPECT_EQ(run.exit_code, 0);

    // The phase is a label and does not only move forward: "run the event loop" carries the
    // start-up phase although it follows all the setup steps. "phone_link::start" is skipped
    // because no settings file here turns phoneLink on.
    const std::vector<StepRecord> want = {
        {S, "load_settings", ran},
        {S, "remove stale temporaries", ran},
        {S, "set_requested_language", ran},
        {S, "secrets: the desktop's keyring", ran},
        {S, "IslandState", ran},
        {S, "plugins: single instance, launch at login, global shortcuts", ran},
        {S, "manage Shared", ran},
        {S, "manage pipe::Pending", ran},
        {S, "manage chat::Chat", ran},
        {S, "chat providers: Claude Code and Codex", ran},
        {S, "manage shortcuts::Registry", ran},
        {S, "integrations: GitHub token hook", ran},
        {S, "integrations: GitHub cache", ran},
        {S, "integrations: Spotify watcher", ran},
        {S, "recap::Store::load", ran},
        {S, "commands::invoke_handler", ran},
        {S, "build_app_context", ran},
        {S, "build the application", ran},
        {U, "accessory application", nb},
        {U, "phone_link::PhoneLink", ran},
        {U, "tray menu and icon", ran},
        {U, "settings window", ran},
        {U, "platform::macos::install_glass", nb},
        {U, "pet window", ran},
        {U, "platform::macos::raise_window (pet)", ran},
        {U, "log the pet mode", ran},
        {U, "desktop::Desktop", ran},
        {U, "island window", ran},  // no island window here: nothing inside it runs
        {U, "open the island", ran},
        {U, "island::watch", ran},
        {U, "log started", ran},
        {U, "install the hook program", ran},
        {U, "pipe::serve_socket", ran},
        {U, "phone link", ran},
        {U, "phone_link::start", skipped},
        {U, "integration tasks", ran},
        {U, "integrations: GitHub pulse and activity tasks", ran},
        {U, "spotify_mac::start_watch", ran},
        {U, "mark the application ready", ran},
        {U, "voice::Speech", ran},
        {U, "voice::set_enabled", ran},
        {U, "shortcuts::apply", ran},
        {S, "run the event loop", ran},
        {D, "secrets: stop waiting on the keyring", ran},
        {D, "phone_link::stop", ran},
        {D, "chat::STOP_REQUESTED", ran},
        {D, "stop_chat_turn", ran},
        {D, "chat::save_unsaved", ran},
        {D, "voice stop flag", ran},
        {D, "voice::duck_volume", ran},
        {D, "voice::server::stop_all", ran},
        {D, "voice::stop_speaking", ran},
    };
    EXPECT_EQ(run.steps, want);

    // What the steps that exist did.
    // The headless shell has no windows to place the pet's on: it stays on the island.
    EXPECT_EQ(log_lines(home), (std::vector<std::string>{"desktop Pudlet: off", "--- Pimu 1.0.0 started ---"}));
    auto settings_window = shell.window_spec("settings");
    ASSERT_TRUE(settings_window);
    EXPECT_FALSE(settings_window->visible);
    EXPECT_TRUE(settings_window->hide_on_close);
    EXPECT_EQ(settings_window->page, "/settings.html");
    auto pet_window = shell.window_spec("pudlet");
    ASSERT_TRUE(pet_window);
    EXPECT_FALSE(pet_window->focusable);
    EXPECT_TRUE(pet_window->always_on_top && pet_window->all_workspaces && !pet_window->decorated);
    ASSERT_TRUE(app);
    // The ready mark was set by its step (listed above); shutdown lets every state go, the mark too.
    EXPECT_FALSE(pimu::is_ready(*app));
    EXPECT_TRUE(pimu::chat::STOP_REQUESTED);
    EXPECT_TRUE(pimu::voice::STOP_REQUESTED);
    // Pins the length of the settings window's argument list, so adding or removing one has to be
    // matched here.
    EXPECT_EQ(pimu::app::settings_window_args.size(), 105u);
}

TEST(AppTest, IslandOpensBeforeItsWatcherStarts) {
    TempHome home;
    pimu::platform::headless::Shell shell;
    shell.add_window("island");
    // What one step saw of the island. The four numbers of the rectangle are added up so that one
    // comparison with 0 tells whether it is still unset.
    struct Seen {
        bool open, collapsed;
        double rect_sum;
    };
    std::vector<Seen> seen;
    // Stands in for the body of both steps below: it notes the island's state at that moment and
    // reports success, so no window is placed and no watcher starts.
    auto look = [&](pimu::app::Context& ctx) -> std::expected<void, std::string> {
        auto r = ctx.island->rect();
        seen.push_back({ctx.island->gate.is_open(), ctx.island->collapsed.load(), r.x + r.y + r.width + r.height});
        return {};
    };
    pimu::app::Options options;
    options.supplied["island::place_window"] = look;  // placed while still collapsed and parked
    options.supplied["island::watch"] = look;         // the watcher starts with the island open
    run_once(shell, std::move(options));
    // Each of the two steps must have run exactly once; the entries are then read by index in the
    // order the steps ran.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(!seen[0].open && seen[0].collapsed && seen[0].rect_sum == 0);
    EXPECT_TRUE(seen[1].open && !seen[1].collapsed);
}

// Cuts the records between two fixed setup steps out of a run and compares them, once without an
// island window and three times with one under different settings.
TEST(AppTest, IslandWindowStepsFollowTheWindowAndTheSettings) {
    struct Case {
        const char* name;
        bool island;
        std::string settings;
        std::vector<StepRecord> inside;  // records between "island window" and "open the island"
    };
    // These steps come with every island window, whatever the settings; the cases differ only in
    // the outcome of the pre-warm that follows them.
    const std::vector<StepRecord> island_ops = {
        {U, "files::install_drop_handler", ran}, {U, "platform::macos::raise_window (island)", nb},
        {U, "island::place_window", ran},        {U, "show the island", ran},
        {U, "agent::quick::nudge_thread", ran},
    };
    auto with = [&](StepRecord last) {
        auto v = island_ops;
        v.push_back(last);
        return v;
    };
    const std::string claude_voice = R"({"chatProvider": "claude-code", "voiceEnabled": true})";
    // The pre-warm runs only when the provider is Claude Code and voice is on; either one alone
    // leaves it skipped. As run_once supplies an empty body for it, "ran" here means that the
    // condition held, not that a session was warmed.
    const std::vector<Case> cases = {
        {"no island window", false, claude_voice, {}},
        {"island, another provider", true, R"({"voiceEnabled": true})", with({U, "claude_code::prewarm", skipped})},
        {"island, Claude Code without voice", true, R"({"chatProvider": "claude-code"})",
         with({U, "claude_code::prewarm", skipped})},
        {"island, Claude Code with voice", true, claude_voice, with({U, "claude_code::prewarm", ran})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        write_text(home.data() / "settings.json", c.settings);
        pimu::platform::headless::Shell shell;
        if (c.island)
            shell.add_window("island");
        auto steps = in_phase(run_once(shell).steps, U);
        // The search compares whole records, so the marker step must also have the outcome "ran"
        // to be found.
        auto begin = std::find(steps.begin(), steps.end(), StepRecord{U, "island window", ran});
        auto end = std::find(steps.begin(), steps.end(), StepRecord{U, "open the island", ran});
        ASSERT_TRUE(begin != steps.end() && end != steps.end());
        // Starting at begin + 1 leaves the first marker out, and end is not included. When the two
        // markers are neighbours, as without an island window, the range is empty.
        EXPECT_EQ(std::vector<StepRecord>(begin + 1, end), c.inside);
    }
}

TEST(AppTest, EveryStepWithoutABodyIsNamedAsNotBuiltYet) {
    // With every optional branch taken, the steps reported as not built are exactly the list.
    TempHome home;
    // Claude Code with voice opens the pre-warm branch and phoneLink the phone link one, while the
    // island window below brings in the steps inside it. A step in a branch not taken would leave
    // no record.
    write_text(home.data() / "settings.json",
               R"({"chatProvider": "claude-code", "voiceEnabled": true, "phoneLink": true})");
    pimu::platform::headless::Shell shell;
    shell.add_window("island");
    std::set<std::string> reported;
    for (const auto& r : run_once(shell).steps)
        if (r.outcome == nb)
            reported.insert(r.step);
    // Comparing sets catches a name missing on either side, but a set hides repeats, so the sizes
    // are compared as well.
    const auto& list = pimu::app::not_built_yet();
    EXPECT_EQ(reported, std::set<std::string>(list.begin(), list.end()));
    EXPECT_EQ(reported.size(), list.size());  // no name twice
}

TEST(AppTest, PhoneLinkStartsAfterTheSettingsLockIsReleased) {
    // The phone link's start takes the settings lock itself: called under it, it would never return.
    TempHome home;
    write_text(home.data() / "settings.json", R"({"phoneLink": true})");
    pimu::platform::headless::Shell shell;
    pimu::app::Options options;
    // Stays empty if the lock could not be taken in time, which keeps that case apart from a
    // setting read as false.
    std::optional<bool> seen;  // the phoneLink value read under the lock from another thread
    options.supplied["phone_link::start"] = [&seen](pimu::app::Context& ctx) -> std::expected<void, std::string> {
        // Another thread takes the lock while the start runs, so a lock still held by the caller
        // shows up as a time-out here instead of a hang.
        auto got = std::make_shared<std::promise<bool>>();
        // The thread is detached and may still be waiting for the lock after this body has
        // returned, so it owns its share of the promise and of the shared state instead of
        // referring to locals.
        auto result = got->get_future();
        std::thread([shared = ctx.shared, got] { got->set_value(shared->lock_settings()->phoneLink); }).detach();
        // If the two seconds run out, seen is left empty and the assertion after the run reports
        // it.
        if (result.wait_for(2s) == std::future_status::ready)
            seen = result.get();
        return std::unexpected(std::string("start failed"));  // its error is dropped by the setup step
    };
    auto run = run_once(shell, std::move(options));
    ASSERT_TRUE(seen.has_value()) << "phone_link::start ran while the settings lock was held";
    EXPECT_TRUE(*seen);
    EXPECT_EQ(run.exit_code, 0);
    auto it = std::find(run.steps.begin(), run.steps.end(), StepRecord{U, "phone link", ran});
    ASSERT_NE(it, run.steps.end());
    // The start returned an error, yet it is recorded as "ran", directly after the step that calls
    // it, and the exit code above is still 0.
    EXPECT_EQ(*(it + 1), (StepRecord{U, "phone_link::start", ran}));
}

// Occupies a window label before the run, so that creating the window of that name during setup
// fails, then checks that the failure is logged and the rest goes on.
TEST(AppTest, WindowsThatCannotBeMadeAreLoggedAndStartUpGoesOn) {
    struct Case {
        const char* taken;  // a window of that label exists already, so creating it fails
        std::vector<std::string> log;
        bool glass;
    };
    for (const auto& c : {Case{"settings",
                               {"settings window failed: a window labelled settings already exists",
                                "desktop Pudlet: off", "--- Pimu 1.0.0 started ---"},
                               false},
                          Case{"pudlet",
                               {"desktop Pudlet window failed: a window labelled pudlet already exists",
                                "desktop Pudlet: off", "--- Pimu 1.0.0 started ---"},
                               true}}) {
        SCOPED_TRACE(c.taken);
        TempHome home;
        pimu::platform::headless::Shell shell;
        shell.add_window(c.taken);
        auto run = run_once(shell);
        EXPECT_EQ(run.exit_code, 0);
        EXPECT_EQ(log_lines(home), c.log);
        // The glass step belongs to the settings window: it is missing when that window could not
        // be made and present when only the pet's window failed.
        bool glass = std::find(run.steps.begin(), run.steps.end(),
                               StepRecord{U, "platform::macos::install_glass", nb}) != run.steps.end();
        EXPECT_EQ(glass, c.glass);
    }
}

TEST(AppTest, TrayFailureStopsStartUpBeforeTheLoop) {
    TempHome home;
    pimu::platform::headless::Shell shell;
    pimu::app::Options options;
    options.supplied["tray menu and icon"] = [](pimu::app::Context&) -> std::expected<void, std::string> {
        return std::unexpected(std::string("no tray"));
    };
    // The capture has to begin before the run, because the message is written while run_app is
    // working; reading it below also ends the capture.
    testing::internal::CaptureStderr();
    auto run = run_once(shell, std::move(options));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "error while building Nimbar: no tray\n");
    EXPECT_EQ(run.exit_code, 1);
    // The failing step is the last record, so neither the later setup steps, nor the loop, nor the
    // shutdown steps ran. The missing settings window, which comes next in setup, shows the same.
    EXPECT_EQ(run.steps.back(), (StepRecord{U, "tray menu and icon", ran}));
    EXPECT_FALSE(shell.has_window("settings"));
}

// Whatever stands in place of a file of the data folder, start-up completes: nothing is waited on
// (a FIFO), written through or copied from (a link to a file that is not ours).
TEST(AppTest, BadDataFilesNeverStopStartUp) {
    // make receives the full path and puts something unsuitable there. The file defaults to
    // settings.json, so only the cases about another file name one.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        const char* file = "settings.json";
    };
    // The case below closes all 129 brackets again, so the text is well-formed JSON and only its
    // depth is unusual.
    std::string deep(129, '[');
    auto fifo = [](const fs::path& p) { ASSERT_TRUE(pimu::test::make_fifo(p)); };
    // The "$6$salt" part is the marker searched for at the end in every regular file of the data
    // folder.
    const std::string decoy_text = "root:$6$salt$hash:20000:0:99999:7:::\n";
    auto to_decoy = [](const fs::path& p) { fs::create_symlink(p.parent_path().parent_path() / "shadow", p); };
    const std::vector<Case> cases = {
        {"unreadable", [](const fs::path& p) { fs::create_directories(p); }},
        {"truncated", [](const fs::path& p) { write_text(p, "{\"soundEnabled\": tr"); }},
        {"not an object", [](const fs::path& p) { write_text(p, "[]"); }},
        {"129 levels", [&](const fs::path& p) { write_text(p, deep + std::string(129, ']')); }},
        {"wrong types", [](const fs::path& p) { write_text(p, R"({"phoneLink": "yes", "screen": 4})"); }},
        {"settings.json a FIFO", fifo},
        {"settings.json a link to a text file", to_decoy},
        {"recap.json a FIFO", fifo, "recap.json"},
        {"pimu.log a FIFO", fifo, "pimu.log"},
        {"pimu.log a link to a text file", to_decoy, "pimu.log"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        const fs::path decoy = home.path() / ".local" / "shadow";
        write_text(decoy, decoy_text);
        fs::create_directories(home.data());
        const fs::path path = home.data() / c.file;
        c.make(path);
        // The type below is written ::Run because inside a TEST body the plain name finds the
        // member function Run of testing::Test.
        pimu::platform::headless::Shell shell;
        ::Run run;
        // The limit turns a start-up that waits forever on a FIFO into a failure. The result goes
        // into a variable outside the lambda so that it can be examined afterwards.
        EXPECT_TRUE(pimu::test::ends_within([&] { run = run_once(shell); }, 60s, {path}));
        EXPECT_EQ(run.exit_code, 0);
        ASSERT_FALSE(run.steps.empty());
        // Ending in the shutdown phase shows that start-up got through to the loop and that the
        // loop ended in the ordinary way.
        EXPECT_EQ(run.steps.back().phase, D);
        // symlink_status does not follow links, so a link or FIFO still standing at pimu.log fails
        // here. It is asserted because the next line reads the file, and reading a FIFO could
        // block.
        ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(home.data() / "pimu.log")));
        EXPECT_EQ(log_lines(home).back(), "--- Pimu 1.0.0 started ---");
        // Nothing was written through the link, and nothing it names was copied in.
        EXPECT_EQ(read_text(decoy), decoy_text);
        // Links and special files are passed over: opening a FIFO could block, and is_regular_file
        // follows a link, which is why is_symlink is asked too.
        for (const auto& e : fs::recursive_directory_iterator(home.data())) {
            if (!e.is_regular_file() || e.is_symlink())
                continue;
            EXPECT_EQ(read_text(e.path()).find("$6$salt"), std::string::npos) << e.path();
        }
    }
}

// Starts the real program once for each signal and checks that it ends with status 0 in both
// cases.
TEST(AppTest, ProgramRunsHeadlessAndEndsCleanlyOnSignals) {
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        TempHome home;
        int out[2];
        // Both ends close on exec, but the copy that dup2 makes on descriptor 1 does not, so the
        // program keeps the pipe only as its standard output.
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(out[1], 1);
            std::string exe = std::string(pimu::test::binary_dir()) + "/pimu";
            ::execl(exe.c_str(), exe.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(out[1]);
        // The program says it runs headless, then starts; wait for the log line, then signal it.
        std::string said;
        char buf[256];
        // Reads until a whole line has arrived. The parent has closed its own write end, so if the
        // program dies first, read returns 0 and the loop ends instead of blocking.
        for (ssize_t n; said.find('\n') == std::string::npos && (n = ::read(out[0], buf, sizeof buf)) > 0;)
            said.append(buf, n);
        EXPECT_NE(said.find("headless"), std::string::npos) << said;
        // One limit of 10 seconds covers both waiting for the start and waiting for the end after
        // the signal.
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (read_text(home.data() / "pimu.log").find("--- Pimu 1.0.0 started ---") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        ASSERT_EQ(::kill(pid, sig), 0);
        int status = 0;
        pid_t done = 0;
        // With WNOHANG, waitpid returns 0 while the child is still running, so the loop can watch
        // the deadline.
        while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        // The child is killed and collected before FAIL leaves the test, so that no process stays
        // behind.
        if (done == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            FAIL() << "the program did not end after the signal";
        }
        // A process killed by the signal itself would not count as exited, so the program has to
        // catch the signal and leave normally.
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        ::close(out[0]);
    }
}

TEST(AppTest, SignalRunsTheShutdownSteps) {
    // A forked child runs the program's main with a recorder that reports each step over a pipe.
    TempHome home;
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    // The child leaves through _exit, so the exit handlers and static destructors copied from the
    // test process do not run in it.
    if (pid == 0) {
        ::close(report[0]);
        // What the application prints goes to /dev/null; the step reports travel over their own
        // pipe.
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        pimu::app::Options options;
        // Sends each step as its phase number, a space and its name, such as "2 phone_link::stop"
        // for a shutdown step. The descriptor is captured by value, and the result of the write is
        // deliberately ignored.
        options.recorder = [fd = report[1]](const StepRecord& r) {
            std::string line = std::to_string(static_cast<int>(r.phase)) + " " + r.step + "\n";
            (void)!::write(fd, line.data(), line.size());
        };
        ::_exit(pimu::app::main(0, nullptr, std::move(options)));
    }
    ::close(report[1]);
    std::string lines;
    char buf[512];
    bool signalled = false;
    // Reads until the child's exit closes the last write end; the parent closed its own above,
    // otherwise this would never end.
    for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) {
        lines.append(buf, n);
        // The search runs over all the text so far, since one read may stop in the middle of a
        // line. The flag makes sure that the signal is sent once only.
        if (!signalled && lines.find("run the event loop\n") != std::string::npos) {
            ASSERT_EQ(::kill(pid, SIGTERM), 0);
            signalled = true;
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(report[0]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The match begins after the phase number, so the first expected line has no digit in front
    // while the shutdown lines after it start with 2.
    auto loop = lines.find("run the event loop\n");
    ASSERT_NE(loop, std::string::npos);
    EXPECT_EQ(lines.substr(loop),
              "run the event loop\n"
              "2 secrets: stop waiting on the keyring\n2 phone_link::stop\n2 chat::STOP_REQUESTED\n2 stop_chat_turn\n"
              "2 chat::save_unsaved\n2 voice stop flag\n"
              "2 voice::duck_volume\n2 voice::server::stop_all\n2 voice::stop_speaking\n");
}

namespace {

namespace pf = pimu::platform;
namespace si = pimu::single_instance;

// The whole application on a headless shell with the desktop's parts in their in-memory forms: the
// main loop on a thread of its own, so the test can act on the running application.
struct DesktopRun {
    // Returns only when the loop is running and app is set; anything that prevents this is thrown,
    // so a test never holds a half-started application.
    DesktopRun() {
        shell.add_window("island");
        // Claims the run folder as the first copy would, so that later launches can be handed over
        // to this one. If the claim did not yield a Primary, std::get below throws.
        auto claimed = si::claim(home.data() / "run", {{"pimu"}, "/"}, nullptr);
        if (!claimed)
            throw std::runtime_error(claimed.error());
        pimu::app::Options options;
        options.primary = std::move(std::get<std::unique_ptr<si::Primary>>(*claimed));
        options.desktop.global_shortcuts = keys;
        options.desktop.tray = trays.factory();
        // Setup calls this on the loop's thread while the test looks at the map from its own,
        // hence the mutex.
        options.desktop.file_drops = [this](std::string_view label, auto receiver) {
            std::lock_guard lock(mutex);
            drops[std::string(label)] = std::move(receiver);
        };
        options.supplied["install the hook program"] = [](pimu::app::Context&) -> std::expected<void, std::string> {
            return {};
        };
        // The replacement still has to mark the application ready, as the real step does; it also
        // keeps a handle for the test. This happens before running is fulfilled, so the test may
        // read app without a lock.
        options.supplied["mark the application ready"] =
            [this](pimu::app::Context& ctx) -> std::expected<void, std::string> {
            pimu::mark_ready(ctx.app.states());
            app.emplace(ctx.app);
            return {};
        };
        options.on_running = [this](pf::Shell&) { running.set_value(); };
        // The options are moved into the thread, and the lambda is mutable because they are moved
        // once more into run_app.
        loop = std::thread([this, options = std::move(options)]() mutable {
            exit_code.set_value(pimu::app::run_app(shell, std::move(options)));
        });
        // A constructor that throws does not run the destructor, and destroying a thread that is
        // still joinable ends the process, so the loop is stopped and joined here first.
        if (running.get_future().wait_for(20s) != std::future_status::ready) {
            shell.quit();
            loop.join();
            throw std::runtime_error("the application did not start");
        }
    }
    // The loop's thread uses the other members, so it must have ended before they are destroyed. A
    // test that already ended the loop comes through here as well.
    ~DesktopRun() {
        shell.quit();
        loop.join();
    }

    // The payload of the next event `name` sent to the island at or after `from`.
    std::optional<std::string> island_event(std::string_view name, std::size_t from) {
        // Only the first event of that name counts: if it went to another target the result is
        // empty, even if one for the island follows.
        auto e = shell.wait_for_event(name, 5s, from);
        if (!e || e->target != "island")
            return std::nullopt;
        return e->payload_json;
    }
    std::string invoke(std::string command, std::string args) {
        // Calls the command as the settings window and blocks until the reply is there. An error
        // gets a prefix, so comparing with "null" fails and shows its text.
        auto reply = shell.invoke("settings", std::move(command), std::move(args)).get();
        return reply.kind == pf::Reply::Kind::Error ? "error: " + reply.body : reply.body;
    }

    // Members are destroyed in reverse order, so the temporary home, declared first, outlasts
    // everything that may still use its files.
    TempHome home;
    pf::headless::Shell shell;
    std::shared_ptr<pf::headless::GlobalShortcuts> keys = std::make_shared<pf::headless::GlobalShortcuts>();
    pf::headless::TrayMaker trays;
    std::mutex mutex;
    std::map<std::string, std::function<void(const std::vector<std::string>&)>> drops;
    std::optional<pimu::App> app;
    std::promise<void> running;
    std::promise<int> exit_code;
    std::thread loop;
};

// For key texts known to parse: the result is dereferenced without a check.
pf::Hotkey keys_of(std::string_view text) {
    return *pimu::shortcuts::parse_keys(text);
}

}  // namespace

TEST(AppDesktopTest, ShortcutsSecondLaunchesTrayAndDropsReachTheRunningApplication) {
    DesktopRun run;
    ASSERT_TRUE(run.app);

    // The loaded settings were applied at the end of setup: the eight default actions that are
    // on and supported hold their keys.
    EXPECT_EQ(run.keys->registered_ids().size(), 8u);
    EXPECT_TRUE(run.keys->is_registered(keys_of("Ctrl+Alt+A")));
    // The number of events so far is taken before acting, so the wait below cannot be satisfied by
    // an older event of the same name. Each part of this test repeats this.
    auto from = run.shell.events().size();
    run.keys->press(keys_of("Ctrl+Alt+A"));
    EXPECT_EQ(run.island_event("shortcut", from), "\"goToAlert\"");

    // The agent's stop combination reaches the agent, without any binding of its own.
    from = run.shell.events().size();
    run.keys->press(pimu::shortcuts::agent_stop_hotkey);
    EXPECT_TRUE(run.island_event("agent-stopped", from));
    // This flag belongs to the process, not to the run, so it is cleared before anything else can
    // see it.
    pimu::agent::STOP_REQUESTED = false;

    // A later launch's command line reaches the running copy.
    struct Case {
        std::vector<std::string> args;
        const char* event;
        const char* payload;
    };
    // A command line with --shortcut arrives as that shortcut, while a bare launch arrives as the
    // tray's "open".
    for (const auto& c : {Case{{"pimu", "--shortcut", "muteToggle"}, "shortcut", "\"muteToggle\""},
                          Case{{"pimu"}, "tray", "\"open\""}}) {
        SCOPED_TRACE(c.args.size());
        from = run.shell.events().size();
        // Plays the part of a second launch, sending its arguments and working directory to the
        // socket of the running copy.
        ASSERT_TRUE(si::hand_over(si::socket_path(run.home.data() / "run"), {c.args, "/"}));
        EXPECT_EQ(run.island_event(c.event, from), c.payload);
    }

    // The tray was built, and its items act.
    ASSERT_NE(run.trays.last, nullptr);
    from = run.shell.events().size();
    run.trays.last->click("recap");
    EXPECT_EQ(run.island_event("tray", from), "\"recap\"");

    // Files dropped on the island are kept for ingest_file; only the island's drops are taken.
    {
        // The braces limit the lock to these checks, so it is no longer held when the receiver is
        // called below.
        std::lock_guard lock(run.mutex);
        ASSERT_EQ(run.drops.size(), 1u);
        ASSERT_TRUE(run.drops.contains("island"));
    }
    auto dropped = (run.home.path() / "report.pdf").string();
    run.drops["island"]({dropped});
    EXPECT_EQ(pimu::files::dropped_files(*run.app)->paths().back(), dropped);
}

TEST(AppDesktopTest, SuspendingShortcutsReleasesThemAndResumingTakesTheLiveSettings) {
    DesktopRun run;
    ASSERT_EQ(run.invoke("shortcuts_suspend", R"({"suspended": true})"), "null");
    EXPECT_TRUE(run.keys->registered_ids().empty());
    EXPECT_TRUE(run.app->state<pimu::shortcuts::Registry>()->ids().empty());

    // Resuming reads the live record, which may differ from what start-up loaded.
    run.app->state<pimu::Shared>()->lock_settings()->shortcuts["openChat"] = {"Ctrl+Shift+K", true};
    auto from = run.shell.events().size();
    ASSERT_EQ(run.invoke("shortcuts_suspend", R"({"suspended": false})"), "null");
    EXPECT_TRUE(run.keys->is_registered(keys_of("Ctrl+Shift+K")));
    EXPECT_FALSE(run.keys->is_registered(keys_of("Ctrl+Alt+Space")));
    // The count stays at 8 because openChat only changed its keys: Ctrl+Shift+K came in and
    // Ctrl+Alt+Space went out.
    EXPECT_EQ(run.keys->registered_ids().size(), 8u);
    EXPECT_TRUE(run.shell.wait_for_event("shortcuts-status", 5s, from));
}

TEST(AppDesktopTest, ExitEndsTheLoopWithItsStatusAfterTheShutdown) {
    struct Case {
        const char* how;
        int want;
    };
    // The status 3 cannot be mistaken for an ordinary end, so it shows that the value given to
    // exit is what run_app returns.
    for (auto c : {Case{"tray", 0}, Case{"control", 3}}) {
        SCOPED_TRACE(c.how);
        DesktopRun run;
        // The shutdown of the previous case left this true, so it is cleared before the exit is
        // asked for.
        pimu::chat::STOP_REQUESTED = false;
        if (std::string_view(c.how) == "tray")
            run.trays.last->click("quit");
        else
            run.app->state<pf::AppControl>()->exit(3);
        // The future may be taken after the loop has ended, since the promise keeps the value, but
        // it can be taken only once per run.
        auto ended = run.exit_code.get_future();
        // Asserted because get would otherwise block for as long as the loop keeps running.
        ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(ended.get(), c.want);
        EXPECT_TRUE(pimu::chat::STOP_REQUESTED);  // the shutdown ran
    }
}

TEST(AppDesktopTest, SecondLaunchOfTheProgramHandsOverAndEnds) {
    // The real program, twice, with the same HOME: the second ends at once with 0 and the first
    // hears it (it logs the shortcut it was asked for).
    TempHome home;
    auto exe = std::string(pimu::test::binary_dir()) + "/pimu";
    // Starts the program with these arguments in a child without display variables, so both copies
    // run headless, and returns the child's process id.
    auto start = [&](std::vector<std::string> args) {
        pid_t pid = ::fork();
        if (pid == 0) {
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::unsetenv("DISPLAY");
            ::unsetenv("WAYLAND_DISPLAY");
            // execv wants the program's name first and a null pointer last. The pointers refer to
            // the child's own copies of the strings, which last until the exec.
            std::vector<char*> argv{exe.data()};
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(exe.c_str(), argv.data());
            ::_exit(127);
        }
        return pid;
    };
    // Gives the exit status, -1 if a signal ended the process, or nothing if the limit passed, so
    // only a normal end with 0 satisfies the checks below.
    auto wait_exit = [](pid_t pid, std::chrono::seconds limit) -> std::optional<int> {
        auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            if (::waitpid(pid, &status, WNOHANG) == pid)
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    };
    // Reads the log again every 10 ms until the text appears, and gives false when the limit
    // passes.
    auto log_has = [&](std::string_view text, std::chrono::seconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (read_text(home.data() / "pimu.log").find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    };

    pid_t first = start({});
    // Ends and collects the process even when an assertion leaves the test early. After wait_exit
    // has already collected it, kill finds no such process and the second wait is left out.
    struct Reap {
        pid_t pid;
        ~Reap() {
            if (::kill(pid, SIGKILL) == 0)
                ::waitpid(pid, nullptr, 0);
        }
    } reap_first{first};
    // The single instance step comes before this line in start-up, so once it is logged the second
    // launch has a running copy to reach.
    ASSERT_TRUE(log_has("--- Pimu 1.0.0 started ---", 20s));
    pid_t second = start({"--shortcut", "nextPill"});
    Reap reap_second{second};
    // Bounds for a busy machine: each wait ends as soon as the program has done it.
    EXPECT_EQ(wait_exit(second, 60s), 0);
    EXPECT_TRUE(log_has("shortcut nextPill", 60s));
    // The socket must still be there after the second launch has ended: it belongs to the first
    // copy, which removes it only when it exits.
    EXPECT_TRUE(fs::exists(home.data() / "run" / "instance.sock"));

    ::kill(first, SIGTERM);
    EXPECT_EQ(wait_exit(first, 60s), 0);
    EXPECT_FALSE(fs::exists(home.data() / "run" / "instance.sock"));  // the next launch is a first one
}
