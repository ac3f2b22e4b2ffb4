// A headless Wayland desktop for tests, one of Debian's own compositors started as CI can run it:
// sway on wlroots' headless backend (as an unprivileged user, since sway refuses root, with
// wayvnc's virtual pointer and keyboard as its seat's devices),
// gnome-shell with a virtual monitor (on a private session and system bus of its own), or
// kwin_wayland on its virtual backend. Each brings up XWayland for X clients and a session bus.
// The programs a test runs in the session run as the session's user, as on a desktop (on sway an
// unprivileged one: its home folder is handed to that user). Everything it starts is a child of
// the test and ends with the object; nothing outside its folder and the home folder is touched.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/program.hpp"

namespace pimu::test {

class WaylandSession {
public:
    enum class Desktop { sway, gnome, kde };
    using Env = std::vector<std::pair<std::string, std::string>>;

    // Why `desktop` cannot run on this machine (its compositor missing, or refused to start here
    // by the sandbox), or empty when it can. A test skips with this reason.
    [[nodiscard]] static std::string unavailable(Desktop desktop);
    [[nodiscard]] static std::string_view name(Desktop desktop);

    // Starts the compositor on a 1920 by 1080 output for a user whose home folder is `home`, and
    // waits until it and its XWayland answer. Throws, with the compositor's own words, when it
    // cannot.
    WaylandSession(Desktop desktop, std::filesystem::path home);
    ~WaylandSession();
    WaylandSession(const WaylandSession&) = delete;
    WaylandSession& operator=(const WaylandSession&) = delete;

    [[nodiscard]] Desktop desktop() const { return m_desktop; }
    // What a program of the session has in its environment: WAYLAND_DISPLAY, DISPLAY (XWayland),
    // XDG_RUNTIME_DIR, the session bus, XDG_SESSION_TYPE and XDG_CURRENT_DESKTOP.
    [[nodiscard]] const Env& env() const { return m_env; }
    [[nodiscard]] std::string value(std::string_view key) const;
    // The session's own folder (its runtime folder), where a test may keep files.
    [[nodiscard]] const std::filesystem::path& dir() const { return m_dir; }
    // `argv` as the session's user runs it, in the session's environment with `extra` on top.
    [[nodiscard]] std::vector<std::string> command(const std::vector<std::string>& argv, const Env& extra = {}) const;
    // Runs a tool in the session to its end and returns what it printed.
    std::string run(const std::vector<std::string>& argv, int* status = nullptr) const;
    // Starts a program in the session, with its output in `output`.
    [[nodiscard]] Program start(const std::vector<std::string>& argv, const std::filesystem::path& output,
                                const Env& extra = {}) const;
    // The port on 127.0.0.1 of the VNC server whose virtual pointer and keyboard are sway's seat
    // devices (support/seat/vnc_pointer moves and presses it); 0 on other desktops.
    [[nodiscard]] int vnc_port() const { return m_vnc_port; }
    // What the compositor has written so far (for a failure's message).
    [[nodiscard]] std::string log() const;

private:
    void start_sway();
    void start_gnome();
    void start_kde();
    void start_bus(const char* kind, const std::string& name);
    void wait_for_x();

    Desktop m_desktop;
    std::filesystem::path m_home;
    std::filesystem::path m_dir;
    uid_t m_user = 0;
    int m_vnc_port = 0;
    Env m_env;
    std::vector<Program> m_children;  // started in this order, ended in reverse
};

}  // namespace pimu::test
