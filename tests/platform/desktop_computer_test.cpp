// The Linux computer with real peers: a desktop entry in a temporary XDG data folder launched,
// raised, hidden and closed under Xvfb and openbox (seen through xdotool and xprop); the
// clipboard through xclip; the colour scheme through gsettings' keyfile backend; and Wi-Fi,
// battery and lock answered by python3-dbusmock's NetworkManager, UPower and logind on a private
// system bus.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent/tools_files.hpp"
#include "platform/linux/computer.hpp"
#include "support/env_scope.hpp"
#include "support/program.hpp"
#include "support/pulse_server.hpp"
#include "support/session_bus.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"
#include "support/x_session.hpp"

using namespace std::chrono_literals;

namespace pimu::platform {
namespace {

// Strips newlines and spaces from the end only. Leading space and inner line breaks stay, so a
// two-line clipboard text still compares whole; a string of nothing else becomes empty.
std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

// The ids of the windows whose WM_CLASS instance is `name`, as xdotool finds them.
std::vector<std::string> windows_of_class(const std::string& name) {
    // xdotool reads the name as a regular expression. The anchors make it match the whole instance
    // name, and since the name goes in unescaped, callers must pass plain letters.
    std::string out = test::run_tool({"xdotool", "search", "--classname", "^" + name + "$"});
    std::vector<std::string> ids;
    std::istringstream in(out);
    // One id stands on each line. With no match there is nothing to read and the result is empty,
    // which is what the waits for a closed window look for.
    for (std::string id; std::getline(in, id);)
        if (!id.empty())
            ids.push_back(id);
    return ids;
}

// The application's name, or the failure's kind and text.
std::string name_of(const std::expected<std::string, AppError>& r) {
    // Success and failure both become one string, so a single EXPECT_EQ covers both: a failed call
    // shows its kind and text in the test's output instead of dereferencing a missing value.
    if (r)
        return *r;
    return "failure " + std::to_string(static_cast<int>(r.error().kind)) + ": " + r.error().text;
}

// The newline must go, because this id is compared as text with the ids from windows_of_class,
// which have none.
std::string active_window() {
    return trimmed(test::run_tool({"xdotool", "getactivewindow"}));
}

// The computer is a member initializer, so it is made before SetUp starts the display and sets the
// XDG folders; these tests rely on it looking those up when it is asked. Members go in reverse
// order: the computer first, then the display, the environment, and the home last.
struct DesktopComputer : ::testing::Test {
    void SetUp() override {
        if (!test::XSession::installed())
            GTEST_SKIP() << "Xvfb is not installed";
        // The session is optional so that it starts only after the check above; as a plain member
        // it would start before the test could be skipped.
        x.emplace();
        // Only the fixture's entries: no system application may answer to a name here.
        auto data = home.path() / "data";
        std::filesystem::create_directories(data / "applications");
        env.set("XDG_DATA_DIRS", data.string());
        // Both places an entry can come from are in use: the user's folder holds Pimu Fixture, the
        // system-wide one Hidden Tool.
        env.set("XDG_DATA_HOME", (home.path() / ".local" / "share").string());
        // xmessage's -name sets the instance part of WM_CLASS, and StartupWMClass repeats it. That
        // shared word is what ties the running window to this entry.
        test::write_text(home.path() / ".local/share/applications/pimu-fixture.desktop",
                         "[Desktop Entry]\nType=Application\nName=Pimu Fixture\n"
                         "Exec=xmessage -name pimufixture fixture window\nStartupWMClass=pimufixture\n");
        // This entry is installed but marked NoDisplay, so asking for it by its exact name must
        // still answer NotInstalled.
        test::write_text(data / "applications/hidden-tool.desktop",
                         "[Desktop Entry]\nType=Application\nName=Hidden Tool\nExec=xmessage hidden\nNoDisplay=true\n");
    }
    test::TempHome home;
    test::EnvScope env;
    std::optional<test::XSession> x;
    std::shared_ptr<Computer> computer = linux_desktop::make_computer();
};

// The entry is asked for in three spellings: lower case, the file name's hyphenated form in
// capitals, and its own Name. Each answer must be the Name as the entry writes it.
TEST_F(DesktopComputer, LaunchesRaisesHidesAndClosesAnInstalledApp) {
    EXPECT_EQ(name_of(computer->open_app("pimu fixture")), "Pimu Fixture");
    ASSERT_TRUE(test::wait_until([] { return windows_of_class("pimufixture").size() == 1; }));
    // The id is kept so that the later steps can tell this very window from a newly launched one
    // of the same class.
    std::string fixture = windows_of_class("pimufixture").front();
    ASSERT_TRUE(test::window_manager_round_trip());

    // Another window takes the front; opening the app again raises its window, no second copy.
    test::Program other({"xmessage", "-name", "otherwindow", "other"});
    ASSERT_TRUE(test::wait_until([] { return windows_of_class("otherwindow").size() == 1; }));
    std::string other_id = windows_of_class("otherwindow").front();
    ASSERT_TRUE(test::window_manager_round_trip());
    // The other window must really be in front before the app is opened again. Otherwise the
    // fixture might still be active, and the check that it was raised would pass with nothing
    // raised.
    ASSERT_TRUE(test::wait_until([&] { return active_window() == other_id; }));
    EXPECT_EQ(name_of(computer->open_app("PIMU-FIXTURE")), "Pimu Fixture");
    EXPECT_TRUE(test::wait_until([&] { return active_window() == fixture; }));
    EXPECT_EQ(windows_of_class("pimufixture").size(), 1u);

    auto listed = computer->list_open_apps();
    ASSERT_TRUE(listed);
    // Xmessage is the class part of WM_CLASS that xmessage gives its windows, and a window without
    // a desktop entry goes by it.
    EXPECT_NE(listed->find("Xmessage"), std::string::npos) << *listed;

    EXPECT_EQ(name_of(computer->hide_app("Pimu Fixture")), "Pimu Fixture");
    // Hiding means minimised, not closed: the window manager sets WM_STATE to Iconic in its own
    // time, hence the wait. The window still exists, so the quit below has to reach it while it is
    // hidden.
    EXPECT_TRUE(test::wait_until([&] {
        return test::run_tool({"xprop", "-id", fixture, "WM_STATE"}).find("Iconic") != std::string::npos;
    }));

    EXPECT_EQ(name_of(computer->quit_app("pimu fixture")), "Pimu Fixture");
    EXPECT_TRUE(test::wait_until([] { return windows_of_class("pimufixture").empty(); }));
    // The other window was never touched.
    EXPECT_EQ(windows_of_class("otherwindow").size(), 1u);
}

TEST_F(DesktopComputer, OnlyInstalledShownEntriesOpen) {
    // In turn: a program on the system without an entry here, an entry not meant to be shown, a
    // path to a program, the mere beginning of "Pimu Fixture", and an empty name. No partial match
    // and no fallback to running a command is accepted.
    for (std::string name : {"xmessage", "Hidden Tool", "/usr/bin/xmessage", "pimu", ""}) {
        SCOPED_TRACE(name);
        auto opened = computer->open_app(name);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().kind, AppFailure::NotInstalled);
    }
    // The entry is installed but nothing of it runs, so the failure is NoWindow and not
    // NotInstalled.
    auto hidden = computer->hide_app("Pimu Fixture");
    ASSERT_FALSE(hidden);
    EXPECT_EQ(hidden.error().kind, AppFailure::NoWindow);
    // A window without an entry is found by its WM_CLASS.
    test::Program other({"xmessage", "-name", "loosewindow", "loose"});
    ASSERT_TRUE(test::wait_until([] { return windows_of_class("loosewindow").size() == 1; }));
    // The window exists before the window manager has taken it into its list.
    ASSERT_TRUE(test::window_manager_round_trip());
    // The window is asked for by its instance name, but the answer gives the class part.
    EXPECT_EQ(name_of(computer->quit_app("loosewindow")), "Xmessage");
    EXPECT_TRUE(test::wait_until([] { return windows_of_class("loosewindow").empty(); }));
}

// An application installed while the program runs opens at once, though GIO has read its list of
// entries before the entry was there.
TEST_F(DesktopComputer, AnEntryInstalledMeanwhileOpens) {
    // Without this first lookup the list would be read only after the entry was written, and a
    // stale list would go unnoticed.
    auto before = computer->open_app("Later Tool");
    ASSERT_FALSE(before);
    EXPECT_EQ(before.error().kind, AppFailure::NotInstalled);
    test::write_text(home.path() / ".local/share/applications/later-tool.desktop",
                     "[Desktop Entry]\nType=Application\nName=Later Tool\n"
                     "Exec=xmessage -name latertool later\nStartupWMClass=latertool\n");
    // Nothing waits between writing the entry and opening it, so the lookup may not depend on a
    // change notice arriving in time.
    EXPECT_EQ(name_of(computer->open_app("later tool")), "Later Tool");
    ASSERT_TRUE(test::wait_until([] { return windows_of_class("latertool").size() == 1; }));
    ASSERT_TRUE(test::window_manager_round_trip());
    EXPECT_EQ(name_of(computer->quit_app("Later Tool")), "Later Tool");
    EXPECT_TRUE(test::wait_until([] { return windows_of_class("latertool").empty(); }));
}

TEST_F(DesktopComputer, ClipboardRoundTripThroughXclip) {
    // Letters beyond ASCII and an inner line break show that the text passes through as UTF-8,
    // unaltered.
    std::string text = "Grüße\nfrom Pimu — ✓";
    ASSERT_TRUE(computer->set_clipboard(text));
    EXPECT_EQ(trimmed(test::run_tool({"xclip", "-selection", "clipboard", "-o"})), text);
    // xclip leaves a child behind that serves the text; it must not hold the test's pipe.
    test::write_text(home.path() / "elsewhere.txt", "typed elsewhere");
    // Starts at -1 so that a status that was never filled in cannot pass for success.
    int status = -1;
    // The path is handed over as the shell's $0 rather than pasted into the script, so no
    // character in it needs quoting.
    test::run_tool(
        {"sh", "-c", "xclip -selection clipboard -i \"$0\" >/dev/null 2>&1", (home.path() / "elsewhere.txt").string()},
        &status);
    EXPECT_EQ(status, 0);
    // That xclip makes its claim just before it forks, and the claim may still wait in its child's
    // unsent requests when it has ended: the clipboard holds the text once the child has sent it.
    std::string read;
    // Each try stores what it read, so a timeout prints the last text seen.
    EXPECT_TRUE(test::wait_until([&] { return (read = computer->clipboard_text()) == "typed elsewhere"; }, 30s))
        << read;
}

// An image copied (the recap's card) is served as image/png to any program that asks for images.
TEST_F(DesktopComputer, AnImageOnTheClipboardIsServedAsPng) {
    auto png_path = home.path() / "card.png";
    test::run_tool({"convert", "-size", "6x4", "xc:#336699", png_path.string()});
    std::string png = test::read_text(png_path);
    // If convert is missing or fails, the bytes lack the PNG signature and the test stops here,
    // before an empty image could be compared with itself.
    ASSERT_TRUE(png.starts_with("\x89PNG")) << "convert made no PNG";
    ASSERT_TRUE(computer->set_clipboard_png(png));
    // TARGETS is the X selection's list of the types its owner offers; programs look there before
    // asking for an image.
    EXPECT_NE(test::run_tool({"xclip", "-selection", "clipboard", "-o", "-t", "TARGETS"}).find("image/png"),
              std::string::npos);
    // The bytes are compared untrimmed, because a PNG is binary and each byte counts.
    EXPECT_EQ(test::run_tool({"xclip", "-selection", "clipboard", "-o", "-t", "image/png"}), png);
    // Text copied afterwards takes the clipboard back as text.
    ASSERT_TRUE(computer->set_clipboard("after the image"));
    EXPECT_EQ(computer->clipboard_text(), "after the image");
}

TEST(DesktopComputerAlone, AppearanceThroughTheKeyfileBackend) {
    test::TempHome home;
    test::EnvScope env;
    // The keyfile backend keeps settings in a file under XDG_CONFIG_HOME, so this process and the
    // gsettings program share them, inside the temporary home. GIO picks its default backend once
    // per process, so both variables are set before the computer is made.
    env.set("GSETTINGS_BACKEND", "keyfile");
    env.set("XDG_CONFIG_HOME", (home.path() / "config").string());
    auto computer = linux_desktop::make_computer();
    // With nothing stored yet the answer is a definite false, not an empty optional.
    EXPECT_EQ(computer->dark_mode(), std::optional<bool>(false));
    ASSERT_TRUE(computer->set_appearance(Appearance::Dark));
    EXPECT_EQ(trimmed(test::run_tool({"gsettings", "get", "org.gnome.desktop.interface", "color-scheme"})),
              "'prefer-dark'");
    EXPECT_EQ(computer->dark_mode(), std::optional<bool>(true));
    // Toggle starts from the stored scheme: it was dark, so it turns light.
    ASSERT_TRUE(computer->set_appearance(Appearance::Toggle));
    EXPECT_EQ(computer->dark_mode(), std::optional<bool>(false));
    // Another program turns it dark first. Otherwise the scheme would already be light, and
    // setting Light could pass by doing nothing. Light is stored as 'default', not as
    // 'prefer-light'.
    test::run_tool({"gsettings", "set", "org.gnome.desktop.interface", "color-scheme", "prefer-dark"});
    ASSERT_TRUE(computer->set_appearance(Appearance::Light));
    EXPECT_EQ(trimmed(test::run_tool({"gsettings", "get", "org.gnome.desktop.interface", "color-scheme"})),
              "'default'");
}

// The system services on a private bus that stands in for the system bus.
struct DesktopComputerBus : ::testing::Test {
    void SetUp() override {
        if (!std::filesystem::exists("/usr/lib/python3/dist-packages/dbusmock"))
            GTEST_SKIP() << "python3-dbusmock is not installed";
        ASSERT_FALSE(bus.address().empty());
        // Set before the mocks start, since they, gdbus and the computer all find the system bus
        // through this variable.
        env.set("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
        // The lock and brightness calls must name this login session.
        env.set("XDG_SESSION_ID", "c7");
        mocks.emplace_back(
            std::vector<std::string>{"/usr/bin/python3", "-m", "dbusmock", "--system", "-t", "networkmanager"},
            home.path() / "nm.log");
        // OnBattery is why the power source reads "Battery Power" even while no battery is
        // present.
        mocks.emplace_back(std::vector<std::string>{"/usr/bin/python3", "-m", "dbusmock", "--system", "-t", "upower",
                                                    "-p", R"({"OnBattery": true})"},
                           home.path() / "upower.log");
        // With -l the mock writes each call it receives to a file, which is how the tests see what
        // logind was asked.
        mocks.emplace_back(std::vector<std::string>{"/usr/bin/python3", "-m", "dbusmock", "--system", "-t", "logind",
                                                    "-l", (home.path() / "logind-calls.log").string()},
                           home.path() / "logind.log");
        // A started mock owns its name only after a while. The question goes to the bus daemon
        // itself, so it can be answered before the service is up.
        for (std::string name : {"org.freedesktop.NetworkManager", "org.freedesktop.UPower", "org.freedesktop.login1"})
            ASSERT_TRUE(test::wait_until(
                [&] {
                    return test::run_tool({"gdbus", "call", "--system", "--dest", "org.freedesktop.DBus",
                                           "--object-path", "/org/freedesktop/DBus", "--method",
                                           "org.freedesktop.DBus.NameHasOwner", name})
                               .find("true") != std::string::npos;
                },
                30s))
                << name;
    }
    // A method of the mock's control interface.
    std::string mock(const std::string& dest, const std::string& path, const std::string& method,
                     std::vector<std::string> args) {
        // Mock's control methods share one interface, so callers pass only the last part, such as
        // AddProperty; the arguments follow in gdbus's text notation.
        std::vector<std::string> argv = {"gdbus",  "call",     "--system",
                                         "--dest", dest,       "--object-path",
                                         path,     "--method", "org.freedesktop.DBus.Mock." + method};
        argv.insert(argv.end(), args.begin(), args.end());
        int status = 0;
        std::string out = test::run_tool(argv, &status);
        EXPECT_EQ(status, 0) << method;
        return out;
    }
    // Reverse destruction ends the mocks before the bus they are connected to, and removes the
    // home with their log files last.
    test::TempHome home;
    test::SessionBus bus;
    test::EnvScope env;
    std::vector<test::Program> mocks;
    std::shared_ptr<Computer> computer = linux_desktop::make_computer();
};

TEST_F(DesktopComputerBus, WifiBatteryAndLock) {
    const std::string nm = "org.freedesktop.NetworkManager";
    EXPECT_EQ(computer->wifi_device(), std::nullopt);
    EXPECT_EQ(computer->wifi_network(), "no Wi-Fi device");

    mock(nm, "/org/freedesktop/NetworkManager", "AddWiFiDevice", {"mock_wlan", "wlan0", "100"});
    std::string device = "/org/freedesktop/NetworkManager/Devices/mock_wlan";
    mock(nm, "/org/freedesktop/NetworkManager", "AddAccessPoint",
         {device, "ap1", "Home Net", "00:11:22:33:44:55", "2", "2437", "54000", "80", "1"});
    EXPECT_EQ(computer->wifi_device(), std::optional<std::string>("wlan0"));
    // An access point in range is not a connection; the network gets its name only once
    // ActiveAccessPoint points to it. The angle brackets below are GVariant notation for a
    // variant, here holding an object path.
    EXPECT_EQ(computer->wifi_network(), "not connected");
    mock(nm, device, "AddProperty",
         {"org.freedesktop.NetworkManager.Device.Wireless", "ActiveAccessPoint",
          "<objectpath '/org/freedesktop/NetworkManager/AccessPoint/ap1'>"});
    EXPECT_EQ(computer->wifi_network(), "Home Net");

    ASSERT_TRUE(computer->set_wifi(false));
    // Read back from the service itself, so that the change is seen to have reached it.
    EXPECT_NE(
        test::run_tool({"gdbus", "call", "--system", "--dest", nm, "--object-path", "/org/freedesktop/NetworkManager",
                        "--method", "org.freedesktop.DBus.Properties.Get", nm, "WirelessEnabled"})
            .find("false"),
        std::string::npos);
    // Off takes precedence although the active access point is still set, which is also why the
    // name returns as soon as Wi-Fi is on again.
    EXPECT_EQ(computer->wifi_network(), "off");
    ASSERT_TRUE(computer->set_wifi(true));
    EXPECT_EQ(computer->wifi_network(), "Home Net");

    // A desktop computer's display device has no battery.
    Power none = computer->power();
    EXPECT_FALSE(none.battery);
    EXPECT_EQ(none.source, "Battery Power");
    mock("org.freedesktop.UPower", "/org/freedesktop/UPower", "SetupDisplayDevice",
         {"2", "2", "63.4", "30.0", "50.0", "10.0", "3600", "0", "true", "battery-good", "1"});
    Power power = computer->power();
    ASSERT_TRUE(power.battery);
    // The service reports 63.4; the computer gives whole percents.
    EXPECT_EQ(power.battery->percent, 63);
    EXPECT_EQ(power.battery->state, "discharging");

    ASSERT_TRUE(computer->lock_screen());
    // The log is read once without waiting: the test counts on the call having been answered, and
    // so logged, when lock_screen returns.
    std::ifstream calls(home.path() / "logind-calls.log");
    std::string log((std::istreambuf_iterator<char>(calls)), {});
    EXPECT_NE(log.find("LockSession \"c7\""), std::string::npos) << log;
}

// Brightness needs no helper program: logind's SetBrightness on this session changes the
// preferred backlight, read from a backlight folder laid out as the kernel's.
TEST_F(DesktopComputerBus, BrightnessGoesThroughTheLoginSession) {
    const std::string login = "org.freedesktop.login1";
    mock(login, "/org/freedesktop/login1", "AddSession", {"c7", "seat0", "1000", "user", "true"});
    // "ssu" is the D-Bus signature for two strings and an unsigned number: subsystem, device and
    // value. The mock's method does nothing but get logged.
    mock(login, "/org/freedesktop/login1/session/c7", "AddMethod",
         {"org.freedesktop.login1.Session", "SetBrightness", "ssu", "", ""});
    auto backlights = home.path() / "backlight";
    auto device = [&](const std::string& name, const std::string& type, int value, int max) {
        test::write_text(backlights / name / "type", type + "\n");
        test::write_text(backlights / name / "brightness", std::to_string(value) + "\n");
        test::write_text(backlights / name / "max_brightness", std::to_string(max) + "\n");
    };
    // Hides the fixture's computer with one that reads the test's own backlight folder.
    auto computer = linux_desktop::make_computer({}, backlights);
    // The folder does not exist yet. The same computer is used once it does, so devices must be
    // looked up at each call.
    EXPECT_EQ(computer->step_brightness(true, 2),
              Done(std::unexpected("Brightness control isn't available on this system.")));

    device("acpi_video0", "firmware", 5, 10);
    // The second device has the finer scale, but the firmware type is preferred: each call
    // expected below names acpi_video0.
    device("intel_backlight", "raw", 500, 1000);
    struct Case {
        int value;
        bool up;
        int steps;
        std::string call;
    };
    // With a maximum of 10 a step is one unit: 5 + 2 = 7 and 5 - 1 = 4. 9 + 3 would be 12 and
    // stops at 10; 2 - 16 would fall below zero and stops at 1.
    for (const auto& c : std::vector<Case>{
             {5, true, 2, "SetBrightness \"backlight\" \"acpi_video0\" 7"},
             {5, false, 1, "SetBrightness \"backlight\" \"acpi_video0\" 4"},
             {9, true, 3, "SetBrightness \"backlight\" \"acpi_video0\" 10"},
             // Down to the lowest step, never dark.
             {2, false, 16, "SetBrightness \"backlight\" \"acpi_video0\" 1"},
         }) {
        SCOPED_TRACE(c.call);
        // The mock never changes the file, so each case writes its own starting value.
        device("acpi_video0", "firmware", c.value, 10);
        // Only what is logged after this point counts. The last case looks for a call ending in 1,
        // which would also match the beginning of the earlier call ending in 10.
        auto before = test::read_text(home.path() / "logind-calls.log").size();
        ASSERT_TRUE(computer->step_brightness(c.up, c.steps));
        EXPECT_TRUE(test::wait_until([&] {
            return test::read_text(home.path() / "logind-calls.log").find(c.call, before) != std::string::npos;
        })) << test::read_text(home.path() / "logind-calls.log");
    }
    // On a finer scale a step is more than one unit: two steps add 120 to 500.
    EXPECT_EQ(linux_desktop::brightness_after(500, 1000, true, 2), 620u);
}

TEST(DesktopComputerAlone, WithoutTheServices) {
    test::TempHome home;
    test::SessionBus bus;  // nothing on it
    test::EnvScope env;
    env.set("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
    auto computer = linux_desktop::make_computer();
    EXPECT_EQ(computer->wifi_device(), std::nullopt);
    // No answer from the service reads "unknown", unlike "no Wi-Fi device", which a running
    // NetworkManager without one gives.
    EXPECT_EQ(computer->wifi_network(), "unknown");
    EXPECT_FALSE(computer->set_wifi(true));
    EXPECT_FALSE(computer->lock_screen());
    // Free space and uptime need no bus service, so they still answer.
    EXPECT_NE(computer->disk().find(" free of "), std::string::npos);
    EXPECT_TRUE(computer->uptime().starts_with("up ")) << computer->uptime();
}

// Volume and mute on a PulseAudio server of the test's own, read back with pactl.
TEST(DesktopComputerAlone, SettingTheVolumeUnmutes) {
    test::TempHome home;
    test::PulseServer pulse(home.path() / "pulse");
    auto computer = linux_desktop::make_computer();
    ASSERT_TRUE(computer->set_muted(true));
    // The mute must be confirmed on the server first, or finding it unmuted at the end would prove
    // nothing.
    ASSERT_EQ(trimmed(pulse.pactl({"get-sink-mute", "@DEFAULT_SINK@"})), "Mute: yes");
    ASSERT_TRUE(computer->set_volume(40));
    EXPECT_EQ(pulse.speakers_volume(), 40);
    EXPECT_EQ(trimmed(pulse.pactl({"get-sink-mute", "@DEFAULT_SINK@"})), "Mute: no");
    EXPECT_EQ(computer->volume(), "40");
}

// open_file through the real opener start, with a recording xdg-open first on PATH.
TEST(DesktopComputerAlone, OpenFileHandsOnlyDocumentsOfTheHomeToTheOpener) {
    test::TempHome home;
    test::EnvScope env;
    const std::filesystem::path& h = home.path();
    auto log = h / "opened.log";
    // The script appends each argument on a line of its own to the file named by PIMU_OPENED, so
    // the log shows exactly which paths were handed over.
    test::write_text(h / "bin" / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$PIMU_OPENED\"\n");
    std::filesystem::permissions(h / "bin" / "xdg-open", std::filesystem::perms::owner_all);
    // The folder goes in front and the old PATH stays behind it, so other programs are still
    // found.
    env.set("PATH", (h / "bin").string() + ":" + std::getenv("PATH"));
    env.set("PIMU_OPENED", log.string());

    test::write_text(h / "Documents" / "Report.pdf", "%PDF-1.4\n");
    test::write_text(h / "Documents" / "app.desktop", "[Desktop Entry]\nType=Application\nExec=xmessage hi\n");
    test::write_text(h / "run.sh", "#!/bin/sh\necho hi\n");
    // The executable bit is what makes this file a program; app.desktop has no such bit and is
    // refused for its kind.
    std::filesystem::permissions(h / "run.sh", std::filesystem::perms::owner_all);
    // These two links lie inside the home but lead out of it, so the place a path resolves to must
    // decide, not its spelling.
    std::filesystem::create_symlink("/etc/hostname", h / "hosts-link");
    std::filesystem::create_directory_symlink("/etc", h / "etc-link");
    std::filesystem::create_symlink(h / "Documents" / "Report.pdf", h / "report-link.pdf");

    auto computer = linux_desktop::make_computer();
    using agent::ToolResult;
    const std::string outside = "Pimu only opens files in your home folder.";
    const std::string program = "Pimu opens documents, not programs: to start an app, use open_app.";
    struct Case {
        std::string path;
        ToolResult answer;
    };
    for (const auto& c : std::vector<Case>{
             {"~/hosts-link", ToolResult::fail(outside)},
             {"~/etc-link/hostname", ToolResult::fail(outside)},
             {"~/Documents/../../../etc/hostname", ToolResult::fail(outside)},
             {"/etc/hostname", ToolResult::fail(outside)},
             {"~/Documents/app.desktop", ToolResult::fail(program)},
             {"~/run.sh", ToolResult::fail(program)},
             {"~/missing.txt", ToolResult::fail("There's no ~/missing.txt.")},
         }) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(agent::mac::open_file(*computer, c.path), c.answer);
    }
    // Spaces around the path are dropped, and a link that stays within the home is followed: the
    // answer names its target, not the link.
    EXPECT_EQ(agent::mac::open_file(*computer, " ~/report-link.pdf "), ToolResult::ok("Opened Report.pdf."));
    auto real = std::filesystem::canonical(h / "Documents" / "Report.pdf").string();
    // The opener runs on its own, hence the wait. The log must equal this one line, which also
    // shows that none of the refused paths above reached the opener.
    ASSERT_TRUE(test::wait_until([&] { return test::read_text(log) == real + "\n"; })) << test::read_text(log);
    EXPECT_EQ(agent::mac::open_file(*computer, "~/Documents"), ToolResult::ok("Opened Documents."));
    EXPECT_TRUE(test::wait_until([&] {
        return test::read_text(log).ends_with(real + "\n" + (h / "Documents").string() + "\n");
    })) << test::read_text(log);
}

}  // namespace
}  // namespace pimu::platform
