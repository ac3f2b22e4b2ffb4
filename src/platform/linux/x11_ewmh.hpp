// One short-lived XCB connection to $DISPLAY with the EWMH atoms, for a single question or
// request to the window manager; made and dropped per call, so any thread may use one.
#pragma once

#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace pimu::platform::x11 {

class EwmhConnection {
public:
    EwmhConnection() : m_conn(xcb_connect(nullptr, &m_screen)) {
        if (xcb_connection_has_error(m_conn))
            return;
        auto* cookies = xcb_ewmh_init_atoms(m_conn, &m_ewmh);
        m_ready = cookies && xcb_ewmh_init_atoms_replies(&m_ewmh, cookies, nullptr);
    }
    ~EwmhConnection() {
        // One round trip before hanging up: the server may drop requests it has not read yet from
        // a client that is gone, and a request to the window manager sent just before would be
        // lost now and then.
        if (!xcb_connection_has_error(m_conn))
            free(xcb_get_input_focus_reply(m_conn, xcb_get_input_focus(m_conn), nullptr));
        if (m_ready)
            xcb_ewmh_connection_wipe(&m_ewmh);
        xcb_disconnect(m_conn);
    }
    EwmhConnection(const EwmhConnection&) = delete;
    EwmhConnection& operator=(const EwmhConnection&) = delete;

    [[nodiscard]] bool ready() const { return m_ready; }
    [[nodiscard]] xcb_ewmh_connection_t* ewmh() { return &m_ewmh; }
    [[nodiscard]] xcb_connection_t* connection() { return m_conn; }
    [[nodiscard]] int screen() const { return m_screen; }

    // The managed top-level windows in mapping order; empty without a window manager.
    [[nodiscard]] std::vector<xcb_window_t> clients() {
        std::vector<xcb_window_t> out;
        xcb_ewmh_get_windows_reply_t list{};
        if (!xcb_ewmh_get_client_list_reply(&m_ewmh, xcb_ewmh_get_client_list(&m_ewmh, m_screen), &list, nullptr))
            return out;
        out.assign(list.windows, list.windows + list.windows_len);
        xcb_ewmh_get_windows_reply_wipe(&list);
        return out;
    }

    // _NET_WM_NAME, else the empty text.
    [[nodiscard]] std::string title(xcb_window_t window) {
        xcb_ewmh_get_utf8_strings_reply_t name{};
        if (!xcb_ewmh_get_wm_name_reply(&m_ewmh, xcb_ewmh_get_wm_name(&m_ewmh, window), &name, nullptr))
            return {};
        std::string text(name.strings, name.strings_len);
        xcb_ewmh_get_utf8_strings_reply_wipe(&name);
        return text;
    }

    // WM_CLASS: the instance and then the class, as the window set them.
    [[nodiscard]] std::vector<std::string> wm_class(xcb_window_t window) {
        auto cookie = xcb_get_property(m_conn, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256);
        xcb_get_property_reply_t* reply = xcb_get_property_reply(m_conn, cookie, nullptr);
        std::vector<std::string> out;
        if (!reply)
            return out;
        std::string_view data(static_cast<const char*>(xcb_get_property_value(reply)),
                              static_cast<std::size_t>(xcb_get_property_value_length(reply)));
        while (!data.empty()) {
            std::size_t end = std::min(data.find('\0'), data.size());
            if (end > 0)
                out.emplace_back(data.substr(0, end));
            data.remove_prefix(std::min(end + 1, data.size()));
        }
        free(reply);
        return out;
    }

    // The name a window's application goes by: its WM_CLASS class, else its instance.
    [[nodiscard]] std::string class_name(xcb_window_t window) {
        auto parts = wm_class(window);
        return parts.empty() ? std::string() : parts.back();
    }

private:
    int m_screen = 0;
    xcb_connection_t* m_conn;
    xcb_ewmh_connection_t m_ewmh{};
    bool m_ready = false;
};

}  // namespace pimu::platform::x11
