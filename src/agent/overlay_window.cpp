#include "agent/overlay_window.hpp"

#include <cmath>

#include "core/log.hpp"
#include "pages/shortcuts.hpp"
#include "platform/floating_window.hpp"
#include "platform/global_shortcuts.hpp"
#include "platform/shell.hpp"
#include "platform/window_shape.hpp"

namespace pimu::agent::overlay {

namespace {

constexpr std::string_view kLabel = "agent-overlay";

platform::Frame in_points(const platform::Display& d) {
    double scale = d.scale > 0 ? d.scale : 1;
    return {d.x / scale, d.y / scale, d.width / scale, d.height / scale};
}

bool holds(const platform::Frame& f, double x, double y) {
    return x >= f.x && x < f.x + f.width && y >= f.y && y < f.y + f.height;
}

class ShellDesktop final : public Desktop {
public:
    ShellDesktop(platform::Shell& shell, std::shared_ptr<platform::GlobalShortcuts> keys)
        : m_shell(shell), m_keys(std::move(keys)) {}

    bool ensure_window() override {
        if (m_shell.has_window(std::string(kLabel)))
            return true;
        if (auto made = m_shell.create_window(overlay_window_spec()); !made) {
            append_log("agent: no overlay window: " + made.error());
            return false;
        }
        set_pointer_area(std::nullopt);
        return true;
    }
    bool has_window() override { return m_shell.has_window(std::string(kLabel)); }
    void show() override {
        if (auto* w = m_shell.windows())
            w->show(kLabel);
    }
    void hide() override {
        if (auto* w = m_shell.windows())
            w->hide(kLabel);
    }
    void hide_and_wait(std::chrono::milliseconds limit) override {
        if (auto* s = shape()) {
            if (!s->hide_and_wait(kLabel, limit))
                append_log("agent: the overlay was still on the screen after it was hidden");
        } else {
            hide();
        }
    }

    std::optional<platform::Frame> display_at(double x, double y) override {
        auto* w = m_shell.windows();
        auto list = w ? w->displays() : std::nullopt;
        if (!list || list->displays.empty())
            return std::nullopt;
        for (const auto& d : list->displays)
            if (holds(in_points(d), x, y))
                return in_points(d);
        return in_points(list->displays[list->primary.value_or(0)]);
    }

    void place(const platform::Frame& bounds) override {
        auto* w = m_shell.windows();
        if (!w)
            return;
        double scale = w->scale_factor(kLabel).value_or(1);
        w->set_position(kLabel, {static_cast<std::int32_t>(std::lround(bounds.x * scale)),
                                 static_cast<std::int32_t>(std::lround(bounds.y * scale))});
        w->set_size(kLabel, {static_cast<std::uint32_t>(std::lround(bounds.width * scale)),
                             static_cast<std::uint32_t>(std::lround(bounds.height * scale))});
    }

    void set_pointer_area(std::optional<platform::Frame> area) override {
        if (auto* s = shape())
            s->set_pointer_area(kLabel, area);
        else if (auto* w = m_shell.windows())
            w->set_ignore_pointer(kLabel, true);  // without shapes the pill cannot take clicks alone
    }

    bool stop_key_registered() override { return m_keys && m_keys->is_registered(shortcuts::agent_stop_hotkey); }
    void register_stop_key() override {
        if (!m_keys)
            return;
        if (auto r = m_keys->register_hotkey(shortcuts::agent_stop_hotkey); !r)
            append_log("agent: stop key not registered: " + r.error());
    }
    void unregister_stop_key() override {
        if (m_keys)
            (void)m_keys->unregister_hotkey(shortcuts::agent_stop_hotkey);
    }

private:
    // The shell's windows offer input areas and confirmed hiding when they can (the GTK shell's
    // and the in-memory ones do).
    platform::WindowShape* shape() { return dynamic_cast<platform::WindowShape*>(m_shell.windows()); }

    platform::Shell& m_shell;
    std::shared_ptr<platform::GlobalShortcuts> m_keys;
};

}  // namespace

platform::WindowSpec overlay_window_spec() {
    // 800 × 600 until a session places it over a display.
    return platform::floating_window_spec(std::string(kLabel), "/overlay.html", 800, 600);
}

std::shared_ptr<Desktop> shell_desktop(platform::Shell& shell, std::shared_ptr<platform::GlobalShortcuts> keys) {
    return std::make_shared<ShellDesktop>(shell, std::move(keys));
}

}  // namespace pimu::agent::overlay
