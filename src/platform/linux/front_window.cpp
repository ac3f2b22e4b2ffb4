/*
 * Asks the X server for the active window, then for its application's name and title, each with a
 * fallback. Each call of Reader makes a Connection, which holds a process-wide lock and keeps the
 * error handler swapped until it is destroyed, so these queries run one at a time. A window may
 * vanish between two requests; that shows as a failed call or an empty text.
 */
#include "platform/linux/front_window.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <fstream>
#include <mutex>
#include <string>

#include "core/text.hpp"

namespace pimu::platform::x11 {

namespace {

// Xlib reports protocol errors (a window that vanished meanwhile) through one process-wide
// handler whose default ends the process. While a query runs on our own connection, errors for
// it are swallowed; errors of any other connection go to the handler that was installed before.
std::mutex g_error_mutex;
XErrorHandler g_previous = nullptr;
// Set only while a Connection is open; it tells on_error whose errors to swallow.
Display* g_ours = nullptr;

// The failed request still reports failure to its caller, which is where a vanished window is
// noticed.
int on_error(Display* display, XErrorEvent* event) {
    if (display == g_ours)
        return 0;
    return g_previous ? g_previous(display, event) : 0;
}

class Connection {
public:
    // The members' order matters: the lock is taken before the display is opened and released
    // after the destructor's body has closed it. If the display can't be opened, the handler is
    // left alone.
    Connection() : m_lock(g_error_mutex), m_display(XOpenDisplay(nullptr)) {
        if (!m_display)
            return;
        g_ours = m_display;
        g_previous = XSetErrorHandler(&on_error);
    }
    ~Connection() {
        if (!m_display)
            return;
        // Waits for the server to answer all that was sent, so that late errors still arrive while
        // our handler is in place.
        XSync(m_display, False);
        XSetErrorHandler(g_previous);
        g_ours = nullptr;
        XCloseDisplay(m_display);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    [[nodiscard]] Display* get() const { return m_display; }
    explicit operator bool() const { return m_display != nullptr; }

private:
    std::unique_lock<std::mutex> m_lock;
    Display* m_display;
};

// Owns what Xlib allocated for one property. Pass it by reference: a copy would free the data
// twice.
struct Property {
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned char* data = nullptr;
    ~Property() {
        if (data)
            XFree(data);
    }
};

// `out` must be fresh, or its earlier data leaks. The length counts 32-bit units, so at most 256
// KiB are read. A missing property succeeds with type None, hence the last test; a property of
// another type can still pass it without items, so callers check the format too.
bool read_property(Display* d, Window w, Atom name, Atom type, Property& out, bool remove = false) {
    unsigned long after = 0;
    if (XGetWindowProperty(d, w, name, 0, 1 << 16, remove ? True : False, type, &out.type, &out.format, &out.items,
                           &after, &out.data) != Success)
        return false;
    return out.data != nullptr && out.type != None;
}

std::string app_name(Display* d, Window w) {
    XClassHint hint{};
    std::string name;
    if (XGetClassHint(d, w, &hint)) {
        if (hint.res_class)
            name = hint.res_class;
        if (name.empty() && hint.res_name)
            name = hint.res_name;
        if (hint.res_name)
            XFree(hint.res_name);
        if (hint.res_class)
            XFree(hint.res_class);
    }
    if (!name.empty())
        return text::lossy_utf8(name);
    Property pid;
    if (read_property(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, pid) && pid.format == 32 &&
        pid.items == 1) {
        // Xlib delivers 32-bit items as an array of longs, even where a long has 64 bits.
        auto value = *reinterpret_cast<unsigned long*>(pid.data);
        // For process 4242 this reads /proc/4242/comm; if the file can't be opened, the name stays
        // empty.
        std::ifstream comm("/proc/" + std::to_string(value) + "/comm");
        std::getline(comm, name);
    }
    return text::lossy_utf8(name);
}

std::string window_title(Display* d, Window w) {
    Property net;
    if (read_property(d, w, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False), net) &&
        net.format == 8)
        return text::lossy_utf8(std::string(reinterpret_cast<char*>(net.data), net.items));
    XTextProperty text{};
    std::string title;
    if (XGetWMName(d, w, &text) && text.value) {
        char** list = nullptr;
        int count = 0;
        // The older property may be in another encoding, which this converts. Success is 0, and a
        // positive result counts characters that could not be converted, with the list still
        // usable.
        if (Xutf8TextPropertyToTextList(d, &text, &list, &count) >= Success && list) {
            if (count > 0 && list[0])
                title = list[0];
            XFreeStringList(list);
        }
        XFree(text.value);
    }
    return text::lossy_utf8(title);
}

class Reader final : public FrontWindowReader {
public:
    bool trusted() override { return static_cast<bool>(Connection()); }

    std::optional<FrontWindow> front_window() override {
        Connection c;
        if (!c)
            return std::nullopt;
        Display* d = c.get();
        Property active;
        if (!read_property(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, active) ||
            active.format != 32 || active.items < 1)
            return std::nullopt;
        auto w = static_cast<Window>(*reinterpret_cast<unsigned long*>(active.data));
        // The property can exist and name no window, when nothing is active.
        if (w == None)
            return std::nullopt;
        XWindowAttributes attrs{};
        if (!XGetWindowAttributes(d, w, &attrs))
            return std::nullopt;  // gone meanwhile
        return FrontWindow{app_name(d, w), window_title(d, w)};
    }
};

}  // namespace

std::shared_ptr<FrontWindowReader> make_front_window_reader() {
    return std::make_shared<Reader>();
}

}  // namespace pimu::platform::x11
