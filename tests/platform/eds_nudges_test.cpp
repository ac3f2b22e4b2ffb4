// The calendar tools and the nudges with real peers: Evolution Data Server activated on a private
// session bus in a temporary HOME (its files read back to see what the tools wrote), and
// python3-dbusmock's UPower on a private bus standing in for the system bus.
#include <gtest/gtest.h>

#include <signal.h>

#include <ctime>
#include <filesystem>
#include <optional>
#include <regex>

#include <fmt/format.h>

#include "agent/nudges.hpp"
#include "agent/tools_calendar.hpp"
#include "core/settings.hpp"
#include "platform/linux/calendar_eds.hpp"
#include "platform/linux/computer.hpp"
#include "support/agent_env.hpp"
#include "support/env_scope.hpp"
#include "support/program.hpp"
#include "support/session_bus.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

using namespace std::chrono_literals;

namespace pimu::agent {
// Failures show the tool's text.
void PrintTo(const ToolResult& r, std::ostream* os) {
    *os << (r.error ? "error: " : "ok: ") << r.text;
}
}  // namespace pimu::agent

namespace pimu::platform {
namespace {

namespace fs = std::filesystem;

// Looks for the service file that lets a session bus start the calendar on demand; the fixture
// skips its tests when the file is absent, as no bus could then activate the service.
bool eds_installed() {
    return fs::exists("/usr/share/dbus-1/services/org.gnome.evolution.dataserver.Calendar8.service");
}

// The first element of method_and_args lands right behind --method and the rest become its
// arguments. The reply comes back as gdbus's printed text, so callers search it instead of parsing
// it. gdbus picks the bus from the DBUS_*_BUS_ADDRESS variables, which must already point at the
// private one.
std::string bus_call(const std::string& bus, std::vector<std::string> method_and_args) {
    std::vector<std::string> argv = {
        "gdbus", "call", bus, "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus", "--method"};
    argv.insert(argv.end(), method_and_args.begin(), method_and_args.end());
    return test::run_tool(argv);
}

// Ends the services the bus started for this test (the store, its calendar factory and their
// backend subprocesses): they are not our children, so they are found by their bus names.
void end_activated_services() {
    std::string names = bus_call("--session", {"org.freedesktop.DBus.ListNames"});
    std::regex name_re("'(org\\.gnome\\.evolution[^']*)'");
    std::vector<int> pids;
    // All process ids are gathered before any signal goes out, since a service that has left the
    // bus can't be looked up by name any more.
    for (std::sregex_iterator it(names.begin(), names.end(), name_re), end; it != end; ++it) {
        // Group 1 is the name without its quotes. A reply such as (uint32 4242,) yields 4242; a
        // name that vanished in the meantime gives no match and is passed over.
        std::string out = bus_call("--session", {"org.freedesktop.DBus.GetConnectionUnixProcessID", (*it)[1].str()});
        std::smatch m;
        if (std::regex_search(out, m, std::regex("uint32 (\\d+)")))
            pids.push_back(std::stoi(m[1].str()));
    }
    // A process owning several names is listed more than once; a repeated signal does no harm here
    // because the result of kill is ignored.
    for (int pid : pids)
        if (pid > 1 && pid != ::getpid())
            ::kill(pid, SIGTERM);
    // waitpid works only for children, so the end of a process is seen by its /proc entry going
    // away. A timeout is ignored and doesn't fail the test.
    for (int pid : pids)
        (void)test::wait_until([pid] { return !fs::exists("/proc/" + std::to_string(pid)); }, 10s);
}

std::string file_text(const fs::path& p) {
    return test::read_text(p);
}

// A private session bus whose services see only this test's HOME.
struct EdsPeer : ::testing::Test {
    // The variables have to be set before the bus starts, because activated services take their
    // environment from it. A skip returns early, with bus and calendar still empty.
    void SetUp() override {
        if (!eds_installed())
            GTEST_SKIP() << "evolution-data-server is not installed";
        env.set("XDG_CONFIG_HOME", (home.path() / ".config").string());
        env.set("XDG_CACHE_HOME", (home.path() / ".cache").string());
        // Keeps GSettings in memory, so the services neither read nor change the desktop settings
        // of the user running the test.
        env.set("GSETTINGS_BACKEND", "memory");
        bus.emplace();
        ASSERT_FALSE(bus->address().empty());
        env.set("DBUS_SESSION_BUS_ADDRESS", bus->address());
        // Generous limits: the first call starts the store and its calendar factory on a busy machine.
        calendar = linux_desktop::make_calendar({.call = 60s});
    }
    // Also runs after a skipped SetUp, hence the check on bus. The services are ended while the
    // bus still answers, as their process ids are asked of it, and before the members, the
    // temporary home among them, are destroyed.
    void TearDown() override {
        calendar.reset();
        if (bus)
            end_activated_services();
    }
    // For example, store("tasks", "tasks.ics") is .local/share/evolution/tasks/system/tasks.ics
    // under the temporary home.
    fs::path store(const char* kind, const char* file) const {
        return home.path() / ".local/share/evolution" / kind / "system" / file;
    }

    test::TempHome home;
    test::EnvScope env;
    std::optional<test::SessionBus> bus;  // after env: the services it starts inherit it
    std::shared_ptr<Calendar> calendar;
};

// Today's local date with the given time, in the form the calendar tools take: today_at(9, 5) on 7
// March 2026 gives "2026-03-07 09:05". The hour and minute aren't range-checked.
std::string today_at(int hour, int minute) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, hour, minute);
}

TEST_F(EdsPeer, EventsAndTasksLandInTheStoreAndInTheBrief) {
    EXPECT_EQ(agent::mac::daily_brief(calendar.get()), agent::ToolResult::ok("Your calendar is clear today."));

    std::string start = today_at(15, 30);
    EXPECT_EQ(agent::mac::create_event(calendar.get(), "Design review", start, 45),
              agent::ToolResult::ok(fmt::format("Added “Design review” to your calendar at {}.", start)));
    EXPECT_EQ(agent::mac::create_reminder(calendar.get(), "Send invoice", today_at(9, 0)).error, false);
    EXPECT_EQ(agent::mac::create_reminder(calendar.get(), "Someday", ""),
              agent::ToolResult::ok("Added the reminder “Someday”."));

    // The store's own files hold what the tools wrote, in UTC.
    auto at = *agent::mac::local_seconds(*agent::mac::parse_when(start));
    std::tm utc{};
    std::time_t t = static_cast<std::time_t>(at);
    gmtime_r(&t, &utc);
    // The date fields come from the UTC time too, since the conversion can cross midnight. With
    // local time two hours ahead of UTC, 15:30 becomes T133000Z.
    std::string dtstart = fmt::format("DTSTART:{:04}{:02}{:02}T{:02}{:02}00Z", utc.tm_year + 1900, utc.tm_mon + 1,
                                      utc.tm_mday, utc.tm_hour, utc.tm_min);
    // The store writes its file in another process, possibly after the tool has returned, so the
    // text is polled for.
    ASSERT_TRUE(test::wait_until(
        [&] { return file_text(store("calendar", "calendar.ics")).find("SUMMARY:Design review") != std::string::npos; },
        30s))
        << file_text(store("calendar", "calendar.ics"));
    std::string ics = file_text(store("calendar", "calendar.ics"));
    EXPECT_NE(ics.find(dtstart), std::string::npos) << ics;
    ASSERT_TRUE(test::wait_until(
        [&] { return file_text(store("tasks", "tasks.ics")).find("SUMMARY:Someday") != std::string::npos; }, 30s));
    // Needs no wait of its own: this task was added before "Someday", which is already in the
    // file.
    EXPECT_NE(file_text(store("tasks", "tasks.ics")).find("SUMMARY:Send invoice"), std::string::npos);

    // The task without a due time is not due today.
    EXPECT_EQ(agent::mac::daily_brief(calendar.get()),
              agent::ToolResult::ok("You have 1 event today: Design review at 3:30 pm. 1 reminder due: Send invoice."));
}

TEST_F(EdsPeer, AMeetingInAMinuteRaisesOneNudge) {
    test::AgentEnv app_env;
    app_env.app.states().manage<Calendar>(calendar);
    auto now = static_cast<std::int64_t>(std::time(nullptr));
    // The event starts in 60 seconds and lasts 900, that is 15 minutes.
    ASSERT_TRUE(calendar->add_event("Standup", now + 60, now + 960));
    agent::nudges::start(app_env.app, {.cycle = 50ms});
    ASSERT_TRUE(app_env.wait_count("pimu-nudge", 1, 30s));
    auto loop = app_env.app.state<agent::nudges::Loop>();
    // Counting starts once the first nudge is in. Six further cycles give a repeated nudge the
    // chance to appear, and the comparison with a one-element list would then fail.
    std::uint64_t seen = loop->cycles();
    ASSERT_TRUE(test::wait_until([&] { return loop->cycles() >= seen + 6; }, 60s));
    EXPECT_EQ(app_env.payloads("pimu-nudge"), std::vector<std::string>{R"("“Standup” is starting now.")"});
    // The states hold a second reference to the calendar, which is let go here, before TearDown
    // ends the services behind it.
    app_env.app.states().clear();
}

TEST(EdsAbsent, ToolsSayTheCalendarIsNotAvailable) {
    test::TempHome home;
    test::EnvScope env;
    // No socket exists at this path, so connecting fails whether or not the calendar service is
    // installed.
    env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.path() / "no-bus").string());
    auto calendar = linux_desktop::make_calendar({.call = 5s});
    // The brief reports a missing calendar as an ordinary answer, while the two creating tools
    // below report it as an error.
    EXPECT_EQ(agent::mac::daily_brief(calendar.get()),
              agent::ToolResult::ok("The calendar isn't available on this system."));
    EXPECT_EQ(agent::mac::create_event(calendar.get(), "x", "2026-01-01 10:00", 30),
              agent::ToolResult::fail("The calendar isn't available on this system."));
    EXPECT_EQ(agent::mac::create_reminder(calendar.get(), "x", ""),
              agent::ToolResult::fail("The calendar isn't available on this system."));
}

// UPower from python3-dbusmock drives the battery warnings of the running loop.
struct UPowerPeer : ::testing::Test {
    void SetUp() override {
        if (!fs::exists("/usr/lib/python3/dist-packages/dbusmock"))
            GTEST_SKIP() << "python3-dbusmock is not installed";
        ASSERT_FALSE(bus.address().empty());
        // Set before the mock starts, so that its --system option leads to the private bus.
        env.set("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
        upower.emplace(std::vector<std::string>{"/usr/bin/python3", "-m", "dbusmock", "--system", "-t", "upower", "-p",
                                                R"({"OnBattery": true})", "-l", (home.path() / "calls.log").string()},
                       home.path() / "upower.log");
        // A started process doesn't own its bus name at once; the computer is created only when
        // UPower can be reached.
        ASSERT_TRUE(test::wait_until(
            [&] {
                return bus_call("--system", {"org.freedesktop.DBus.NameHasOwner", "org.freedesktop.UPower"})
                           .find("true") != std::string::npos;
            },
            30s));
        app_env.app.states().manage<Computer>(linux_desktop::make_computer());
    }
    void TearDown() override { app_env.app.states().clear(); }
    void battery(int state, double percent) {
        int status = 0;
        test::run_tool({"gdbus",
                        "call",
                        "--system",
                        "--dest",
                        "org.freedesktop.UPower",
                        "--object-path",
                        "/org/freedesktop/UPower",
                        "--method",
                        "org.freedesktop.DBus.Mock.SetupDisplayDevice",
                        "2",
                        std::to_string(state),
                        fmt::format("{:.1f}", percent),
                        "30.0",
                        "50.0",
                        "10.0",
                        "3600",
                        "0",
                        "true",
                        "battery-low",
                        "1"},
                       &status);
        // A failed assertion leaves only this helper: the test is marked as failed but its body
        // carries on.
        ASSERT_EQ(status, 0);
    }
    // Waits for two whole cycles after now, so the last change has been read.
    void settle() {
        auto loop = app_env.app.state<agent::nudges::Loop>();
        // The first increment may belong to a cycle that was already running and had read the old
        // value; the second one belongs to a cycle begun after this point.
        std::uint64_t seen = loop->cycles();
        ASSERT_TRUE(test::wait_until([&] { return loop->cycles() >= seen + 2; }, 30s));
    }
    std::string calls() const { return test::read_text(home.path() / "calls.log"); }

    test::TempHome home;
    test::SessionBus bus;
    test::EnvScope env;
    std::optional<test::Program> upower;
    test::AgentEnv app_env;
};

TEST_F(UPowerPeer, BatteryWarningsFollowTheStateMachine) {
    constexpr int discharging = 2, charging = 1;
    battery(discharging, 15.0);
    // With nudges off nothing is asked of UPower.
    test::write_text(settings::settings_path(), R"({"nudges": false})");
    // Measured after battery(), so anything that call logged is part of the baseline and only
    // calls made by the loop could add to it.
    std::size_t before = calls().size();
    agent::nudges::start(app_env.app, {.cycle = 50ms});
    settle();
    settle();
    EXPECT_EQ(calls().size(), before) << calls();
    EXPECT_TRUE(app_env.payloads("pimu-nudge").empty());

    // The battery is still at 15% and discharging, so the changed setting alone brings the first
    // warning, read by the loop while it runs.
    test::write_text(settings::settings_path(), R"({"nudges": true})");
    ASSERT_TRUE(app_env.wait_count("pimu-nudge", 1, 30s));
    // Still discharging after a warning, so this must raise no second one; the full list at the
    // end would show an extra "Battery at 14%".
    battery(discharging, 14.0);
    settle();
    battery(charging, 20.0);  // on the charger: armed again
    // Without this wait the next change could replace the charging state before the loop had seen
    // it, and the warning wouldn't be armed again.
    settle();
    battery(discharging, 15.0);
    ASSERT_TRUE(app_env.wait_count("pimu-nudge", 2, 30s));
    // Leaves time for a surplus warning to arrive before the exact list is compared.
    settle();
    EXPECT_EQ(app_env.payloads("pimu-nudge"),
              (std::vector<std::string>{R"("Battery at 15%. Plug in soon so you don't lose your work.")",
                                        R"("Battery at 15%. Plug in soon so you don't lose your work.")"}));
}

}  // namespace
}  // namespace pimu::platform
