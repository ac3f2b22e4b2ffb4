/*
 * Stands in for a desktop by writing down the operations asked of it and answering from a settable
 * set of values. Operations that act, along with volume and list_open_apps, go through record,
 * which notes the call and may answer a scripted failure. The other queries, such as dark_mode and
 * power, return their value and leave no line. Apart from set_clipboard, operations don't alter
 * the answers: after set_volume, volume still gives the scripted number.
 */
#include "platform/headless/computer.hpp"

#include "core/text.hpp"

namespace pimu::platform::headless {

namespace {

// The pointer leads into the set itself, so it holds only while the caller keeps the mutex that
// guards the answers.
const std::string* find_name(const std::set<std::string>& names, std::string_view name) {
    for (const auto& n : names)
        if (text::equals_ascii_ignore_case(n, name))
            return &n;
    return nullptr;
}

}  // namespace

std::vector<std::string> Computer::take_calls() {
    std::lock_guard lock(m_mutex);
    return std::exchange(m_calls, {});
}

void Computer::set_answers(Answers answers) {
    std::lock_guard lock(m_mutex);
    m_answers = std::move(answers);
}

Done Computer::record(const std::string& op, std::string_view detail) {
    std::lock_guard lock(m_mutex);
    // The call is noted before the failure lookup, so refused operations appear in the record as
    // well. An empty detail adds no trailing space.
    m_calls.push_back(detail.empty() ? op : op + " " + std::string(detail));
    if (auto it = m_answers.failures.find(op); it != m_answers.failures.end())
        return std::unexpected(it->second);
    return {};
}

std::expected<std::string, AppError> Computer::app_op(const std::string& op, std::string_view name, bool needs_window) {
    // record takes the same non-recursive mutex, so it must finish before the lock below is taken;
    // calling it under that lock would deadlock.
    if (auto done = record(op, name); !done)
        return std::unexpected(AppError{AppFailure::Failed, done.error()});
    std::lock_guard lock(m_mutex);
    const std::string* app = find_name(m_answers.installed_apps, name);
    if (!app)
        return std::unexpected(AppError{AppFailure::NotInstalled, {}});
    // Both sets are searched without regard to case: "firefox" finds the installed "Firefox",
    // whose own spelling is then looked up among the windows and returned.
    if (needs_window && !find_name(m_answers.apps_with_windows, *app))
        return std::unexpected(AppError{AppFailure::NoWindow, {}});
    return *app;
}

std::expected<std::string, AppError> Computer::open_app(std::string_view name) {
    return app_op("open_app", name, false);
}
std::expected<std::string, AppError> Computer::hide_app(std::string_view name) {
    return app_op("hide_app", name, true);
}
std::expected<std::string, AppError> Computer::quit_app(std::string_view name) {
    return app_op("quit_app", name, true);
}

std::expected<std::string, std::string> Computer::list_open_apps() {
    if (auto done = record("list_open_apps"); !done)
        return std::unexpected(done.error());
    std::lock_guard lock(m_mutex);
    std::string lines;
    // The set is sorted, so the lines come in name order, and no windows gives an empty text
    // rather than a failure.
    for (const auto& app : m_answers.apps_with_windows)
        lines += (lines.empty() ? "" : "\n") + app;
    return lines;
}

Done Computer::set_muted(bool muted) {
    return record("set_muted", muted ? "true" : "false");
}
Done Computer::set_volume(int percent) {
    return record("set_volume", std::to_string(percent));
}
std::expected<std::string, std::string> Computer::volume() {
    if (auto done = record("volume"); !done)
        return std::unexpected(done.error());
    std::lock_guard lock(m_mutex);
    return m_answers.volume;
}
Done Computer::set_appearance(Appearance mode) {
    return record("set_appearance", mode == Appearance::Dark ? "dark" : mode == Appearance::Light ? "light" : "toggle");
}
std::optional<bool> Computer::dark_mode() {
    std::lock_guard lock(m_mutex);
    return m_answers.dark;
}
Done Computer::step_brightness(bool up, int steps) {
    return record("step_brightness", (up ? "up " : "down ") + std::to_string(steps));
}
Done Computer::lock_screen() {
    return record("lock_screen");
}
Done Computer::sleep_display() {
    return record("sleep_display");
}
std::optional<std::string> Computer::wifi_device() {
    std::lock_guard lock(m_mutex);
    return m_answers.wifi_device;
}
Done Computer::set_wifi(bool on) {
    return record("set_wifi", on ? "on" : "off");
}
std::string Computer::wifi_network() {
    std::lock_guard lock(m_mutex);
    return m_answers.wifi_network;
}
Power Computer::power() {
    std::lock_guard lock(m_mutex);
    return m_answers.power;
}
std::string Computer::disk() {
    std::lock_guard lock(m_mutex);
    return m_answers.disk;
}
std::string Computer::uptime() {
    std::lock_guard lock(m_mutex);
    return m_answers.uptime;
}
std::string Computer::clipboard_text() {
    std::lock_guard lock(m_mutex);
    return m_answers.clipboard;
}
Done Computer::set_clipboard(std::string_view text) {
    if (auto done = record("set_clipboard", text); !done)
        return done;
    // Reached only when no failure is scripted, so a refused copy leaves the earlier clipboard
    // text in place.
    std::lock_guard lock(m_mutex);
    m_answers.clipboard = std::string(text);
    return {};
}
Done Computer::start(const std::vector<std::string>& argv) {
    std::string line;
    // Arguments are joined by single spaces without quoting, so {"a", "b c"} and {"a b", "c"} both
    // record "start a b c".
    for (const auto& a : argv)
        line += (line.empty() ? "" : " ") + a;
    return record("start", line);
}
// Program names must match exactly, case included, unlike application names.
bool Computer::has_program(std::string_view name) {
    std::lock_guard lock(m_mutex);
    return m_answers.programs.contains(std::string(name));
}

}  // namespace pimu::platform::headless
