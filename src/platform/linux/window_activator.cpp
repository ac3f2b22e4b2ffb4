#include "platform/linux/window_activator.hpp"

#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include <string>

namespace pimu::platform::x11 {

namespace {

class Connection {
public:
    Connection() : m_conn(xcb_connect(nullptr, &m_screen)) {
        if (xcb_connection_has_error(m_conn))
            return;
        auto* cookies = xcb_ewmh_init_atoms(m_conn, &m_ewmh);
        m_ready = cookies && xcb_ewmh_init_atoms_replies(&m_ewmh, cookies, nullptr);
    }
    ~Connection() {
        if (m_ready)
            xcb_ewmh_connection_wipe(&m_ewmh);
        xcb_disconnect(m_conn);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    [[nodiscard]] bool ready() const { return m_ready; }
    [[nodiscard]] xcb_ewmh_connection_t* ewmh() { return &m_ewmh; }
    [[nodiscard]] int screen() const { return m_screen; }

private:
    int m_screen = 0;
    xcb_connection_t* m_conn;
    xcb_ewmh_connection_t m_ewmh{};
    bool m_ready = false;
};

std::string title_of(xcb_ewmh_connection_t* ewmh, xcb_window_t window) {
    xcb_ewmh_get_utf8_strings_reply_t name{};
    if (!xcb_ewmh_get_wm_name_reply(ewmh, xcb_ewmh_get_wm_name(ewmh, window), &name, nullptr))
        return {};
    std::string title(name.strings, name.strings_len);
    xcb_ewmh_get_utf8_strings_reply_wipe(&name);
    return title;
}

class X11Activator final : public WindowActivator {
public:
    std::optional<std::string> activate_window_of(std::int32_t pid) override {
        if (pid <= 0)
            return std::nullopt;
        Connection c;
        if (!c.ready())
            return std::nullopt;
        auto* ewmh = c.ewmh();
        // Without a client list there is no window manager to ask.
        xcb_ewmh_get_windows_reply_t clients{};
        if (!xcb_ewmh_get_client_list_reply(ewmh, xcb_ewmh_get_client_list(ewmh, c.screen()), &clients, nullptr))
            return std::nullopt;
        // The most recently mapped window of the process counts.
        xcb_window_t found = XCB_WINDOW_NONE;
        for (std::uint32_t i = 0; i < clients.windows_len; ++i) {
            std::uint32_t owner = 0;
            if (xcb_ewmh_get_wm_pid_reply(ewmh, xcb_ewmh_get_wm_pid(ewmh, clients.windows[i]), &owner, nullptr) &&
                owner == static_cast<std::uint32_t>(pid))
                found = clients.windows[i];
        }
        xcb_ewmh_get_windows_reply_wipe(&clients);
        if (found == XCB_WINDOW_NONE)
            return std::nullopt;

        xcb_window_t active = XCB_WINDOW_NONE;
        (void)xcb_ewmh_get_active_window_reply(ewmh, xcb_ewmh_get_active_window(ewmh, c.screen()), &active, nullptr);
        xcb_ewmh_request_change_active_window(ewmh, c.screen(), found, XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER,
                                              XCB_CURRENT_TIME, active);
        std::string title = title_of(ewmh, found);
        xcb_flush(ewmh->connection);
        return title;
    }
};

}  // namespace

std::shared_ptr<WindowActivator> make_window_activator() {
    return std::make_shared<X11Activator>();
}

}  // namespace pimu::platform::x11
