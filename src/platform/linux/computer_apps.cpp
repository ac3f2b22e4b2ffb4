/*
 * Carries out open, hide, close and list for applications named by the user, once for X11 through
 * a window manager connection and once for Wayland through an AppWindows object. Both sets resolve
 * the name with find_desktop_entry and then match the entry's window classes, or the lower-cased
 * name when no entry answers, against the open windows. The X11 functions open their own
 * connection per call, queue their requests on it and flush before returning. The results tell an
 * application that is not installed from one that merely has no window, so a caller can word its
 * answer accordingly.
 */
#include "platform/linux/computer_apps.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <vector>

#include "core/text.hpp"
#include "platform/linux/app_windows.hpp"
#include "platform/linux/desktop_entries.hpp"
#include "platform/linux/gobject_ptr.hpp"
#include "platform/linux/x11_ewmh.hpp"

namespace pimu::platform::linux_desktop {

namespace {

using text::lower;

// The managed windows whose WM_CLASS is one of `classes`, in mapping order.
std::vector<xcb_window_t> windows_of(x11::EwmhConnection& c, const std::vector<std::string>& classes) {
    // `classes` must already be lower case, because only the window's side is lowered here.
    // Entries supply lower-case classes and target_windows lowers the bare name, so a window with
    // WM_CLASS "Firefox-esr" matches the entry firefox-esr.desktop.
    std::vector<xcb_window_t> out;
    for (xcb_window_t w : c.clients()) {
        auto have = c.wm_class(w);
        for (auto& k : have)
            k = lower(k);
        // One matching part of WM_CLASS is enough, and the window is added once even when several
        // parts match.
        if (std::any_of(have.begin(), have.end(), [&](const std::string& k) {
                return std::find(classes.begin(), classes.end(), k) != classes.end();
            }))
            out.push_back(w);
    }
    return out;
}

// When target_windows returns one, `windows` holds at least one window.
struct Target {
    std::string name;  // what the answer calls it
    std::vector<xcb_window_t> windows;
};

// The application's windows: through its entry when one answers to the name, else windows whose
// WM_CLASS is the name itself.
std::expected<Target, AppError> target_windows(x11::EwmhConnection& c, std::string_view name) {
    if (!c.ready())
        return std::unexpected(AppError{AppFailure::Failed, "No window manager answers on this display."});
    // A name that an entry answers to never falls through to the bare WM_CLASS search: with no
    // window open the answer is NoWindow, while NotInstalled is kept for names that match neither
    // an entry nor a window.
    if (auto entry = find_desktop_entry(name)) {
        auto windows = windows_of(c, entry->window_classes);
        if (windows.empty())
            return std::unexpected(AppError{AppFailure::NoWindow, {}});
        return Target{entry->name, std::move(windows)};
    }
    auto windows = windows_of(c, {lower(name)});
    if (windows.empty())
        return std::unexpected(AppError{AppFailure::NotInstalled, {}});
    // Braced initialisers are evaluated left to right, so the last window's class name is read
    // before the vector is moved from.
    return Target{c.class_name(windows.back()), std::move(windows)};
}

// Client messages that ask the window manager for something go to the root window, with the window
// concerned named inside the event. The substructure masks are what route the event to the window
// manager.
void send_to_root(x11::EwmhConnection& c, xcb_window_t window, xcb_atom_t type, std::uint32_t data0) {
    // Zeroed first, so the four data words that are not set go out as 0.
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = type;
    event.data.data32[0] = data0;
    xcb_screen_t* screen = c.ewmh()->screens[c.screen()];
    xcb_send_event(c.connection(), 0, screen->root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
}

// The second argument 0 lets the server create the atom if nobody has interned it yet. A failed
// request gives XCB_ATOM_NONE, and the reply is allocated by xcb with malloc, hence free.
xcb_atom_t atom(x11::EwmhConnection& c, std::string_view name) {
    auto cookie = xcb_intern_atom(c.connection(), 0, static_cast<std::uint16_t>(name.size()), name.data());
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c.connection(), cookie, nullptr);
    xcb_atom_t a = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    free(reply);
    return a;
}

void activate(x11::EwmhConnection& c, xcb_window_t window) {
    auto* ewmh = c.ewmh();
    // The request carries the currently active window along. It stays XCB_WINDOW_NONE when the
    // window manager gives no answer, and the request is sent all the same.
    xcb_window_t active = XCB_WINDOW_NONE;
    (void)xcb_ewmh_get_active_window_reply(ewmh, xcb_ewmh_get_active_window(ewmh, c.screen()), &active, nullptr);
    xcb_ewmh_request_change_active_window(ewmh, c.screen(), window, XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER, XCB_CURRENT_TIME,
                                          active);
    // xcb only buffers requests, so without the flush the activation could stay unsent.
    xcb_flush(c.connection());
}

// The entry started; its name, or the desktop's refusal.
std::expected<std::string, AppError> launch(const DesktopEntry& entry) {
    GError* error = nullptr;
    // The context carries the environment meant for child processes, so the application does not
    // simply inherit the agent's own.
    auto context = launch_context();
    if (!g_app_info_launch(entry.info.get(), nullptr, context.get(), &error)) {
        // The message is copied before g_clear_error frees it.
        std::string text = error ? error->message : "the desktop refused to start it";
        g_clear_error(&error);
        return std::unexpected(AppError{AppFailure::Failed, text});
    }
    return entry.name;
}

// The line a window has in the list: "App — title", or either alone.
std::string window_line(const std::string& app, const std::string& title) {
    // "Firefox" and "News" give "Firefox — News". With both empty the line is empty, and list_text
    // drops it.
    return title.empty() ? app : app.empty() ? title : app + " — " + title;
}

// The newline goes before each line but the first, so the text has no trailing one: "A", "" and
// "B" give "A\nB".
std::string list_text(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines)
        if (!line.empty())
            out += (out.empty() ? "" : "\n") + line;
    return out.empty() ? std::string("No app windows are open.") : out;
}

// A Wayland desktop's windows of the application (an entry's, else those going by the name).
struct WaylandTarget {
    std::string name;
    std::vector<OpenWindow> windows;
};
// Fails when the desktop cannot list its windows or when none match, so a returned target has at
// least one window. The windows' names are compared as they come, without lowering, so AppWindows
// has to supply them in lower case.
std::expected<WaylandTarget, AppError> wayland_target(AppWindows& desktop, std::string_view name) {
    auto all = desktop.windows();
    if (!all)
        return std::unexpected(AppError{AppFailure::Failed, all.error()});
    auto entry = find_desktop_entry(name);
    std::vector<std::string> names = entry ? entry->window_classes : std::vector<std::string>{lower(name)};
    WaylandTarget target{entry ? entry->name : std::string(name), {}};
    // Matching windows are moved out of `all`, which is not read again afterwards.
    for (auto& w : *all)
        if (std::ranges::any_of(w.names,
                                [&](const std::string& n) { return std::ranges::find(names, n) != names.end(); }))
            target.windows.push_back(std::move(w));
    if (target.windows.empty())
        return std::unexpected(AppError{entry ? AppFailure::NoWindow : AppFailure::NotInstalled, {}});
    // Without an entry the user's spelling is replaced by the name the last matching window gives
    // its application.
    if (!entry)
        target.name = target.windows.back().app;
    return target;
}

// Each window through `act`; the first refusal is the answer.
std::expected<std::string, AppError> on_each(AppWindows& desktop, std::string_view name,
                                             Done (AppWindows::*act)(const OpenWindow&)) {
    auto target = wayland_target(desktop, name);
    if (!target)
        return std::unexpected(target.error());
    // Windows handled before a refusal stay hidden or closed; nothing is rolled back.
    for (const auto& w : target->windows)
        if (auto done = (desktop.*act)(w); !done)
            return std::unexpected(AppError{AppFailure::Failed, done.error()});
    return target->name;
}

}  // namespace

// Raises the last matching window, which needs no desktop entry. Every failure of wayland_target,
// including a desktop that cannot list its windows, leads on to launching the entry if there is
// one.
std::expected<std::string, AppError> open_installed_app(AppWindows& desktop, std::string_view name) {
    auto entry = find_desktop_entry(name);
    auto target = wayland_target(desktop, name);
    // An open window the desktop would not raise stays behind: starting the application again
    // brings nothing to the front either, so the refusal is the answer.
    if (target) {
        if (auto raised = desktop.raise(target->windows.back()); !raised)
            return std::unexpected(AppError{AppFailure::Failed, raised.error()});
        return target->name;
    }
    if (!entry)
        return std::unexpected(AppError{AppFailure::NotInstalled, {}});
    return launch(*entry);
}

std::expected<std::string, AppError> hide_app_windows(AppWindows& desktop, std::string_view name) {
    return on_each(desktop, name, &AppWindows::hide);
}

std::expected<std::string, AppError> close_app_windows(AppWindows& desktop, std::string_view name) {
    return on_each(desktop, name, &AppWindows::close);
}

std::expected<std::string, std::string> window_list(AppWindows& desktop) {
    auto all = desktop.windows();
    if (!all)
        return std::unexpected(all.error());
    std::vector<std::string> lines;
    for (const auto& w : *all)
        lines.push_back(window_line(w.app, w.title));
    return list_text(lines);
}

// Unlike the Wayland overload, this one needs an entry before it looks at windows, so an open
// window without an entry gives NotInstalled.
std::expected<std::string, AppError> open_installed_app(std::string_view name) {
    auto entry = find_desktop_entry(name);
    if (!entry)
        return std::unexpected(AppError{AppFailure::NotInstalled, {}});
    x11::EwmhConnection c;
    // A display without a ready window manager is no error here: the search for windows is skipped
    // and the application is launched.
    if (c.ready()) {
        auto windows = windows_of(c, entry->window_classes);
        if (!windows.empty()) {
            activate(c, windows.back());
            return entry->name;
        }
    }
    return launch(*entry);
}

std::expected<std::string, AppError> hide_app_windows(std::string_view name) {
    x11::EwmhConnection c;
    auto target = target_windows(c, name);
    if (!target)
        return std::unexpected(target.error());
    // ICCCM's request to iconify: WM_CHANGE_STATE with IconicState.
    xcb_atom_t change_state = atom(c, "WM_CHANGE_STATE");
    for (xcb_window_t w : target->windows)
        send_to_root(c, w, change_state, 3);
    // The messages are only queued until this point and must leave before `c` goes out of scope.
    xcb_flush(c.connection());
    return target->name;
}

std::expected<std::string, AppError> close_app_windows(std::string_view name) {
    x11::EwmhConnection c;
    auto target = target_windows(c, name);
    if (!target)
        return std::unexpected(target.error());
    // The window manager asks each window to close (WM_DELETE_WINDOW): unsaved work gets its
    // question; no process is killed.
    for (xcb_window_t w : target->windows)
        xcb_ewmh_request_close_window(c.ewmh(), c.screen(), w, XCB_CURRENT_TIME, XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER);
    xcb_flush(c.connection());
    // The name means that the requests were sent. No reply is awaited, so a window may still be
    // open, for example while it asks about unsaved work.
    return target->name;
}

std::expected<std::string, std::string> window_list() {
    x11::EwmhConnection c;
    // Reported as an error so that it is not mistaken for a desktop with no windows, which
    // list_text puts into words.
    if (!c.ready())
        return std::unexpected("No window manager answers on this display.");
    std::vector<std::string> lines;
    for (xcb_window_t w : c.clients())
        lines.push_back(window_line(c.class_name(w), c.title(w)));
    return list_text(lines);
}

}  // namespace pimu::platform::linux_desktop
