/*
 * Finds a window of a given process among the window manager's clients and asks for it to be
 * activated, returning its title. The title means that the request was sent, not that the window
 * manager followed it.
 */
#include "platform/linux/window_activator.hpp"

#include <string>

#include "platform/linux/x11_ewmh.hpp"

namespace pimu::platform::x11 {

namespace {

class X11Activator final : public WindowActivator {
public:
    std::optional<std::string> activate_window_of(std::int32_t pid) override {
        // Process ids are positive; this also keeps a negative one from turning into a large
        // unsigned number in the comparison below.
        if (pid <= 0)
            return std::nullopt;
        EwmhConnection c;
        if (!c.ready())
            return std::nullopt;
        auto* ewmh = c.ewmh();
        // Without a client list there is no window manager to ask; the most recently mapped
        // window of the process counts.
        xcb_window_t found = XCB_WINDOW_NONE;
        // There is no early exit, so the last match wins: if clients 1 and 3 belong to the
        // process, 3 is chosen, the later mapped.
        for (xcb_window_t window : c.clients()) {
            std::uint32_t owner = 0;
            if (xcb_ewmh_get_wm_pid_reply(ewmh, xcb_ewmh_get_wm_pid(ewmh, window), &owner, nullptr) &&
                owner == static_cast<std::uint32_t>(pid))
                found = window;
        }
        if (found == XCB_WINDOW_NONE)
            return std::nullopt;

        // Stays XCB_WINDOW_NONE if the property can't be read; the request is then sent without a
        // currently active window.
        xcb_window_t active = XCB_WINDOW_NONE;
        (void)xcb_ewmh_get_active_window_reply(ewmh, xcb_ewmh_get_active_window(ewmh, c.screen()), &active, nullptr);
        xcb_ewmh_request_change_active_window(ewmh, c.screen(), found, XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER,
                                              XCB_CURRENT_TIME, active);
        std::string title = c.title(found);
        // xcb buffers requests, so this pushes the activation out before the connection's object
        // goes out of scope.
        xcb_flush(ewmh->connection);
        return title;
    }
};

}  // namespace

std::shared_ptr<WindowActivator> make_window_activator() {
    return std::make_shared<X11Activator>();
}

}  // namespace pimu::platform::x11
