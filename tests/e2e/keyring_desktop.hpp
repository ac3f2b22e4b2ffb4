// The private desktop the real program runs on in the end-to-end tests: a temporary HOME, Xvfb with
// openbox, a session bus of the test's own with GNOME Keyring answering on it (with no Secret
// Service the bus would start one that asks for a password in a window of its own, which takes the
// keyboard), and a compositor, so that transparent windows show what lies behind them in
// screenshots. Everything is ended, in reverse order, with the object.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support/keyring_daemon.hpp"
#include "support/program.hpp"
#include "support/session_bus.hpp"
#include "support/temp_home.hpp"
#include "support/x_session.hpp"

namespace pimu::test {

class KeyringDesktop {
public:
    // The tools every such test needs besides its own; the first one missing, or empty.
    static std::string missing_tool(const std::vector<const char*>& more) {
        std::vector<const char*> tools{"Xvfb",       "openbox",  "xdotool",     "xwininfo",  "import",
                                       "xsetroot",   "xcompmgr", "dbus-daemon", "dbus-send", "gnome-keyring-daemon",
                                       "secret-tool"};
        tools.insert(tools.end(), more.begin(), more.end());
        for (const char* tool : tools)
            if (!on_path(tool))
                return tool;
        return {};
    }

    KeyringDesktop() {
        if (m_bus.address().empty()) {
            m_error = "dbus-daemon did not start";
            return;
        }
        ::setenv("DBUS_SESSION_BUS_ADDRESS", m_bus.address().c_str(), 1);
        ::unsetenv("WAYLAND_DISPLAY");
        m_keyring.emplace();
        if (!m_keyring->ready()) {
            m_error = m_keyring->error();
            return;
        }
        run_tool({"xsetroot", "-solid", "#3a6ea5"});
        m_compositor.emplace(std::vector<std::string>{"xcompmgr"});
    }

    // Empty once everything is up, else what did not come up.
    [[nodiscard]] const std::string& error() const { return m_error; }
    [[nodiscard]] const TempHome& home() const { return m_home; }
    [[nodiscard]] SessionBus& bus() { return m_bus; }

private:
    TempHome m_home;
    XSession m_x;
    SessionBus m_bus;
    std::optional<KeyringDaemon> m_keyring;
    std::optional<Program> m_compositor;
    std::string m_error;
};

}  // namespace pimu::test
