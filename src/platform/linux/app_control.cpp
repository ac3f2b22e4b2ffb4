/*
 * Carries out window operations by label on the shell, reporting a missing window as an error.
 * Each call that changes a window passes one shared existence check first.
 */
#include "platform/linux/app_control.hpp"

#include "platform/linux/gtk_shell.hpp"

namespace pimu::platform::gtk {

namespace {

class GtkAppControl final : public platform::AppControl {
public:
    GtkAppControl(GtkShell& shell, std::function<void(int)> exit) : m_shell(shell), m_exit(std::move(exit)) {}

    bool has_window(std::string_view label) override { return m_shell.has_window(label); }

    std::expected<void, std::string> unminimize(std::string_view label) override {
        return when_there(label, [&] { m_shell.unminimize(label); });
    }
    std::expected<void, std::string> show(std::string_view label) override {
        return when_there(label, [&] { m_shell.show(label); });
    }
    std::expected<void, std::string> focus(std::string_view label) override {
        return when_there(label, [&] { m_shell.focus(label); });
    }
    std::expected<void, std::string> set_title(std::string_view label, std::string title) override {
        // Capturing by reference holds because the lambda runs before this returns.
        return when_there(label, [&] { m_shell.set_title(label, std::move(title)); });
    }

    void exit(int code) override {
        // Calling an empty std::function would throw, so without one this does nothing.
        if (m_exit)
            m_exit(code);
    }

private:
    // Success means only that the window existed when asked; `fn` reports no outcome. For an
    // absent label "settings", `fn` never runs and the error is "no window settings".
    template <class Fn>
    std::expected<void, std::string> when_there(std::string_view label, Fn&& fn) {
        if (!m_shell.has_window(label))
            return std::unexpected("no window " + std::string(label));
        fn();
        return {};
    }

    GtkShell& m_shell;
    std::function<void(int)> m_exit;
};

}  // namespace

std::shared_ptr<platform::AppControl> make_app_control(GtkShell& shell, std::function<void(int)> exit) {
    return std::make_shared<GtkAppControl>(shell, std::move(exit));
}

}  // namespace pimu::platform::gtk
