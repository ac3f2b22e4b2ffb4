/*
 * Keeps a tray menu and a set of titled windows in memory, so that what was asked of them can be
 * read back. A factory builds each tray from a spec and a click handler; later label changes edit
 * the tray's own copy of that spec. Window operations go into a text log, and those on an unknown
 * label also return an error. Tray and window control each have their own mutex.
 */
#include "platform/headless/tray.hpp"

namespace pimu::platform::headless {

Tray::Tray(TraySpec spec, TrayClick on_click) : m_spec(std::move(spec)), m_on_click(std::move(on_click)) {}

std::expected<void, std::string> Tray::set_label(std::string_view id, std::string text) {
    std::lock_guard lock(m_mutex);
    // Separators are passed over even if their id matches, and the first matching item takes the
    // text.
    for (auto& entry : m_spec.entries)
        if (!entry.separator && entry.id == id) {
            entry.label = std::move(text);
            return {};
        }
    return std::unexpected("no menu item " + std::string(id));
}

bool Tray::shown() {
    std::lock_guard lock(m_mutex);
    return m_shown;
}

void Tray::set_shown(bool shown) {
    std::lock_guard lock(m_mutex);
    m_shown = shown;
}

TraySpec Tray::spec() const {
    std::lock_guard lock(m_mutex);
    return m_spec;
}

void Tray::click(const std::string& id) {
    // No lock is needed, as the handler is set only in the constructor, and holding one would
    // deadlock a handler that calls set_label(). The id is passed on without checking that the
    // menu has it.
    if (m_on_click)
        m_on_click(id);
}

TrayFactory TrayMaker::factory() {
    // Captures this object by pointer, so it must outlive the factory. The failure is read at each
    // call and can be set or cleared after the factory was handed out.
    return [this](const TraySpec& spec,
                  TrayClick on_click) -> std::expected<std::unique_ptr<platform::Tray>, std::string> {
        if (failure)
            return std::unexpected(*failure);
        auto tray = std::make_unique<Tray>(spec, std::move(on_click));
        // A borrowed pointer: the caller owns the tray, and this dangles once the caller destroys
        // it.
        last = tray.get();
        return tray;
    };
}

void AppControl::add_window(std::string label, std::string title) {
    std::lock_guard lock(m_mutex);
    m_windows[std::move(label)] = std::move(title);
}

bool AppControl::has_window(std::string_view label) {
    std::lock_guard lock(m_mutex);
    return m_windows.find(label) != m_windows.end();
}

std::expected<void, std::string> AppControl::record(std::string_view what, std::string_view label) {
    std::lock_guard lock(m_mutex);
    // Logged before the window is looked up, so failed operations appear in the list too.
    m_calls.push_back(std::string(what) + " " + std::string(label));
    if (m_windows.find(label) == m_windows.end())
        return std::unexpected("no window " + std::string(label));
    return {};
}

std::expected<void, std::string> AppControl::unminimize(std::string_view label) {
    return record("unminimize", label);
}
std::expected<void, std::string> AppControl::show(std::string_view label) {
    return record("show", label);
}
std::expected<void, std::string> AppControl::focus(std::string_view label) {
    return record("focus", label);
}

std::expected<void, std::string> AppControl::set_title(std::string_view label, std::string title) {
    std::lock_guard lock(m_mutex);
    // The log entry needs the title before it is moved into the map below.
    m_calls.push_back("title " + std::string(label) + " " + title);
    auto it = m_windows.find(label);
    if (it == m_windows.end())
        return std::unexpected("no window " + std::string(label));
    it->second = std::move(title);
    return {};
}

void AppControl::exit(int code) {
    std::lock_guard lock(m_mutex);
    m_calls.push_back("exit " + std::to_string(code));
    // Only recorded; the process goes on. A second exit replaces the code, while the log keeps
    // both.
    m_exit_code = code;
}

std::vector<std::string> AppControl::calls() const {
    std::lock_guard lock(m_mutex);
    return m_calls;
}

std::optional<std::string> AppControl::title(const std::string& label) const {
    std::lock_guard lock(m_mutex);
    auto it = m_windows.find(label);
    // An empty result means no such window; a window without a title gives an empty string.
    return it == m_windows.end() ? std::nullopt : std::optional<std::string>(it->second);
}

std::optional<int> AppControl::exit_code() const {
    std::lock_guard lock(m_mutex);
    return m_exit_code;
}

}  // namespace pimu::platform::headless
