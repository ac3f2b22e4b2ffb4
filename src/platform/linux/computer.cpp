#include "platform/linux/computer.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "core/procs.hpp"
#include "core/text.hpp"
#include "platform/linux/app_windows.hpp"
#include "platform/linux/color_scheme.hpp"
#include "platform/linux/computer_apps.hpp"
#include "platform/linux/computer_bus.hpp"
#include "platform/linux/helper_program.hpp"
#include "platform/opener.hpp"

#include <X11/Xlib.h>  // after the rest: its macros would change their names

namespace pimu::platform::linux_desktop {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNoBrightness = "Brightness control isn't available on this system.";

Done helper_done(const Helper& h) {
    if (!h.ok)
        return std::unexpected(h.why);
    return {};
}

// The size as `df -h` prints it: powers of 1024, one decimal below 10, rounded up.
std::string human_size(double bytes) {
    static constexpr const char* units[] = {"", "K", "M", "G", "T", "P", "E"};
    int unit = 0;
    while (bytes >= 1024 && unit < 6) {
        bytes /= 1024;
        ++unit;
    }
    if (unit > 0 && bytes < 10)
        return fmt::format("{:.1f}{}", std::ceil(bytes * 10) / 10, units[unit]);
    return fmt::format("{:.0f}{}", std::ceil(bytes), units[unit]);
}

// "up 2 days, 3 hours, 4 minutes", as `uptime -p` words it, without starting it.
std::string uptime_text(long seconds) {
    long minutes = seconds / 60;
    const std::pair<long, const char*> parts[] = {{minutes / (7 * 24 * 60), "week"},
                                                  {minutes / (24 * 60) % 7, "day"},
                                                  {minutes / 60 % 24, "hour"},
                                                  {minutes % 60, "minute"}};
    std::string text;
    for (const auto& [n, unit] : parts)
        if (n > 0)
            text += fmt::format("{}{} {}{}", text.empty() ? "" : ", ", n, unit, n == 1 ? "" : "s");
    return "up " + (text.empty() ? std::string("0 minutes") : text);
}

std::string read_line(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return text::trim_lossy(line);
}

// The kernel's own view when UPower is not there: the first battery and whether a mains supply
// is online.
Power sysfs_power() {
    Power power;
    std::error_code ec;
    bool mains = false, any_mains = false;
    for (const auto& entry : fs::directory_iterator("/sys/class/power_supply", ec)) {
        std::string type = read_line(entry.path() / "type");
        if (type == "Mains") {
            any_mains = true;
            mains = mains || read_line(entry.path() / "online") == "1";
        } else if (type == "Battery" && !power.battery) {
            std::string status = text::ascii_lower(read_line(entry.path() / "status"));
            int percent = std::atoi(read_line(entry.path() / "capacity").c_str());
            power.battery = Battery{percent, status.empty() ? "unknown" : status};
        }
    }
    if (any_mains || power.battery)
        power.source = mains || !power.battery ? "AC Power" : "Battery Power";
    return power;
}

// The backlight to change: firmware first, then platform, then raw, as the kernel documents their
// preference; none without one.
struct Backlight {
    std::string name;
    std::uint32_t value = 0;
    std::uint32_t max = 0;
};

std::optional<Backlight> find_backlight(const fs::path& root) {
    std::optional<Backlight> best;
    int best_rank = 99;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root, ec)) {
        std::string type = read_line(entry.path() / "type");
        int rank = type == "firmware" ? 0 : type == "platform" ? 1 : 2;
        long max = std::atol(read_line(entry.path() / "max_brightness").c_str());
        if (max <= 0 || rank >= best_rank)
            continue;
        long value = std::atol(read_line(entry.path() / "brightness").c_str());
        best = Backlight{entry.path().filename().string(), static_cast<std::uint32_t>(std::clamp(value, 0L, max)),
                         static_cast<std::uint32_t>(max)};
        best_rank = rank;
    }
    return best;
}

class LinuxComputer final : public Computer {
public:
    LinuxComputer(ComputerTiming timing, fs::path backlights, std::shared_ptr<AppWindows> windows)
        : m_timing(timing),
          m_bus{timing.bus_call},
          m_backlights(std::move(backlights)),
          m_windows(std::move(windows)) {}

    // A Wayland desktop's windows when it was given them, else the X window manager's.
    std::expected<std::string, AppError> open_app(std::string_view name) override {
        return m_windows ? open_installed_app(*m_windows, name) : open_installed_app(name);
    }
    std::expected<std::string, AppError> hide_app(std::string_view name) override {
        return m_windows ? hide_app_windows(*m_windows, name) : hide_app_windows(name);
    }
    std::expected<std::string, AppError> quit_app(std::string_view name) override {
        return m_windows ? close_app_windows(*m_windows, name) : close_app_windows(name);
    }
    std::expected<std::string, std::string> list_open_apps() override {
        return m_windows ? window_list(*m_windows) : window_list();
    }

    Done set_muted(bool muted) override {
        return helper_done(helper({"pactl", "set-sink-mute", "@DEFAULT_SINK@", muted ? "1" : "0"}));
    }
    Done set_volume(int percent) override {
        if (auto done = set_muted(false); !done)
            return done;
        return helper_done(helper({"pactl", "set-sink-volume", "@DEFAULT_SINK@", fmt::format("{}%", percent)}));
    }
    std::expected<std::string, std::string> volume() override {
        // "Volume: front-left: 32768 /  50% / -18.06 dB, ...": the first percentage.
        Helper h = helper({"pactl", "get-sink-volume", "@DEFAULT_SINK@"});
        if (!h.ok)
            return std::unexpected(h.why);
        auto percent = h.out.find('%');
        if (percent == std::string::npos)
            return std::unexpected("The sound server did not say the volume.");
        auto start = h.out.find_last_not_of("0123456789", percent - 1);
        return h.out.substr(start + 1, percent - start - 1);
    }

    Done set_appearance(Appearance mode) override {
        bool dark = mode == Appearance::Dark;
        if (mode == Appearance::Toggle)
            dark = !dark_mode().value_or(false);
        return set_prefers_dark(dark);
    }
    std::optional<bool> dark_mode() override { return prefers_dark(); }

    Done step_brightness(bool up, int steps) override {
        auto backlight = find_backlight(m_backlights);
        if (!backlight)
            return std::unexpected(std::string(kNoBrightness));
        return logind_set_brightness(backlight->name, brightness_after(backlight->value, backlight->max, up, steps),
                                     m_bus);
    }
    Done lock_screen() override { return logind_lock(m_bus); }
    Done sleep_display() override {
        // Whether DPMS took the request is not looked at: only a start failure is an error.
        Helper h = helper({"xset", "dpms", "force", "off"});
        if (!h.ok && !has_program("xset"))
            return std::unexpected(h.why);
        return {};
    }
    std::optional<std::string> wifi_device() override { return nm_wifi_device(m_bus); }
    Done set_wifi(bool on) override { return nm_set_wireless(on, m_bus); }
    std::string wifi_network() override { return nm_wifi_network(m_bus); }
    Power power() override {
        if (auto p = upower_power(m_bus))
            return *p;
        return sysfs_power();
    }
    std::string disk() override {
        struct statvfs st {};
        if (::statvfs("/", &st) != 0)
            return {};
        double unit = static_cast<double>(st.f_frsize);
        return fmt::format("{} free of {}", human_size(static_cast<double>(st.f_bavail) * unit),
                           human_size(static_cast<double>(st.f_blocks) * unit));
    }
    std::string uptime() override {
        std::ifstream in("/proc/uptime");
        double seconds = 0;
        if (!(in >> seconds))
            return {};
        return uptime_text(static_cast<long>(seconds));
    }

    std::string clipboard_text() override {
        Helper h = helper({"xclip", "-selection", "clipboard", "-o", "-t", "UTF8_STRING"});
        return h.ok ? h.out : std::string();
    }
    // Text goes without a target: xclip then serves it under every text target programs ask for.
    Done set_clipboard(std::string_view text) override { return put_on_clipboard(text, {}); }
    Done set_clipboard_png(std::string_view png) override { return put_on_clipboard(png, "image/png"); }

    Done start(const std::vector<std::string>& argv) override {
        return start_detached(argv.front(), {argv.begin() + 1, argv.end()});
    }
    bool has_program(std::string_view name) override { return procs::find_program(name).has_value(); }

private:
    Helper helper(const std::vector<std::string>& argv) { return run_helper(argv, m_timing.helper); }

    // xclip reads the bytes, then a child of it keeps serving the selection (as `target` when
    // given) until another program takes it; only the first xclip is waited for, and then the X
    // server's word that the clipboard has its new owner.
    Done put_on_clipboard(std::string_view bytes, const std::string& target) {
        const std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(nullptr), XCloseDisplay);
        const auto before = clipboard_owner(display.get());
        std::vector<std::string> args = {"-selection", "clipboard", "-i"};
        if (!target.empty())
            args.insert(args.end(), {"-t", target});
        auto child = procs::Child::start({.program = "xclip", .args = std::move(args)}, procs::Pipes{.input = true});
        if (!child)
            return std::unexpected(child.error());
        (void)procs::write_to_pipe((*child)->input.get(), bytes);
        (*child)->input.reset();
        auto deadline = std::chrono::steady_clock::now() + m_timing.helper;
        while (!(*child)->has_exited()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                (*child)->kill_tree();
                return std::unexpected("xclip took too long to take the clipboard.");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        (void)(*child)->wait();
        // The claim is made before xclip forks and may still sit in the child's unsent requests
        // when the first xclip has exited: "copied" is said once the server has it.
        while (before && clipboard_owner(display.get()) == before) {
            if (std::chrono::steady_clock::now() >= deadline)
                return std::unexpected("xclip did not take the clipboard.");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return {};
    }

    // The window that owns the clipboard now (0 for none); nothing without an X display.
    static std::optional<unsigned long> clipboard_owner(Display* d) {
        if (!d)
            return std::nullopt;
        return XGetSelectionOwner(d, XInternAtom(d, "CLIPBOARD", False));
    }

    ComputerTiming m_timing;
    BusTiming m_bus;
    fs::path m_backlights;
    std::shared_ptr<AppWindows> m_windows;
};

}  // namespace

std::uint32_t brightness_after(std::uint32_t value, std::uint32_t max, bool up, int steps) {
    // One step is about 6 % of the range, as the tool's description tells the model; going down
    // stops at 1, since 0 turns some panels' backlight off altogether.
    std::int64_t step = std::max<std::int64_t>(1, std::llround(max * 0.06));
    std::int64_t next = std::int64_t(value) + (up ? 1 : -1) * step * std::max(steps, 0);
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(next, max > 0 ? 1 : 0, max));
}

std::shared_ptr<Computer> make_computer(ComputerTiming timing, std::filesystem::path backlights,
                                        std::shared_ptr<AppWindows> windows) {
    return std::make_shared<LinuxComputer>(timing, std::move(backlights), std::move(windows));
}

}  // namespace pimu::platform::linux_desktop
