// The computer without a desktop: it records every operation asked of it, one line each
// ("set_volume 100", "start xdg-open /home/u/Pictures"), and answers what it was given. Tests
// drive the agent's tools through it; a run without a display has nothing better to act on.
#pragma once

#include <map>
#include <mutex>
#include <set>

#include "platform/computer.hpp"

namespace pimu::platform::headless {

class Computer final : public platform::Computer {
public:
    // What the computer answers. Names compare without regard to ASCII case.
    struct Answers {
        std::set<std::string> installed_apps;  // their own names, e.g. "Firefox"
        std::set<std::string> apps_with_windows;
        std::string volume = "50";
        std::optional<bool> dark = false;
        std::optional<std::string> wifi_device = "wlan0";
        std::string wifi_network = "Home";
        Power power = {Battery{80, "discharging"}, "Battery Power"};
        std::string disk = "20G free of 100G";
        std::string uptime = "up 2 hours";
        std::string clipboard;
        std::set<std::string> programs = {"xdg-open"};
        // Operation name ("set_volume", "start"...) → the failure it answers instead.
        std::map<std::string, std::string> failures;
    };

    Computer() = default;
    explicit Computer(Answers answers) : m_answers(std::move(answers)) {}

    // The operations asked so far, in order; taking them empties the record.
    [[nodiscard]] std::vector<std::string> take_calls();
    void set_answers(Answers answers);

    std::expected<std::string, AppError> open_app(std::string_view name) override;
    std::expected<std::string, AppError> hide_app(std::string_view name) override;
    std::expected<std::string, AppError> quit_app(std::string_view name) override;
    std::expected<std::string, std::string> list_open_apps() override;
    Done set_muted(bool muted) override;
    Done set_volume(int percent) override;
    std::expected<std::string, std::string> volume() override;
    Done set_appearance(Appearance mode) override;
    std::optional<bool> dark_mode() override;
    Done step_brightness(bool up, int steps) override;
    Done lock_screen() override;
    Done sleep_display() override;
    std::optional<std::string> wifi_device() override;
    Done set_wifi(bool on) override;
    std::string wifi_network() override;
    Power power() override;
    std::string disk() override;
    std::string uptime() override;
    std::string clipboard_text() override;
    Done set_clipboard(std::string_view text) override;
    Done start(const std::vector<std::string>& argv) override;
    bool has_program(std::string_view name) override;

private:
    // Records the line and answers the scripted failure of `op`, if any.
    Done record(const std::string& op, std::string_view detail = {});
    std::expected<std::string, AppError> app_op(const std::string& op, std::string_view name, bool needs_window);

    std::mutex m_mutex;
    Answers m_answers;
    std::vector<std::string> m_calls;
};

}  // namespace pimu::platform::headless
