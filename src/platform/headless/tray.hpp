// The in-memory tray and window control: the menu as it was built, its labels as they are now,
// clicks made by a test, and every window operation asked for.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/tray.hpp"

namespace pimu::platform::headless {

class Tray final : public platform::Tray {
public:
    Tray(TraySpec spec, TrayClick on_click);
    std::expected<void, std::string> set_label(std::string_view id, std::string text) override;
    bool shown() override;
    // Whether a host shows the icon (by default one does).
    void set_shown(bool shown);

    [[nodiscard]] TraySpec spec() const;  // the entries with their current labels
    // Chooses an item, as the user would; the click handler runs on the calling thread.
    void click(const std::string& id);

private:
    mutable std::mutex m_mutex;
    TraySpec m_spec;
    TrayClick m_on_click;
    bool m_shown = true;
};

// A factory that makes headless trays and keeps the last one made, or fails when told to.
struct TrayMaker {
    std::optional<std::string> failure;
    Tray* last = nullptr;
    [[nodiscard]] TrayFactory factory();
};

class AppControl final : public platform::AppControl {
public:
    void add_window(std::string label, std::string title = {});
    bool has_window(std::string_view label) override;
    std::expected<void, std::string> unminimize(std::string_view label) override;
    std::expected<void, std::string> show(std::string_view label) override;
    std::expected<void, std::string> focus(std::string_view label) override;
    std::expected<void, std::string> set_title(std::string_view label, std::string title) override;
    void exit(int code) override;

    // Every operation in order, as "show settings", "title settings Settings — Pimu", "exit 0".
    [[nodiscard]] std::vector<std::string> calls() const;
    [[nodiscard]] std::optional<std::string> title(const std::string& label) const;
    [[nodiscard]] std::optional<int> exit_code() const;

private:
    std::expected<void, std::string> record(std::string_view what, std::string_view label);
    mutable std::mutex m_mutex;
    std::map<std::string, std::string, std::less<>> m_windows;  // label → title
    std::vector<std::string> m_calls;
    std::optional<int> m_exit_code;
};

}  // namespace pimu::platform::headless
