/*
 * Drives keyboard and pointer through synchronous D-Bus calls on one private connection. The
 * constructor retries CreateSession until a session path comes back, then sends Start; the input
 * methods go through call(), which addresses that path and throws when no reply comes. The
 * destructor sends Stop before it closes the connection. leave_overview builds on this, pairing
 * Escape presses with queries of the shell's own state.
 */
#include "support/desktop/mutter_input.hpp"

#include <chrono>
#include <stdexcept>

#include <gio/gio.h>

#include "support/wait.hpp"
#include "support/wayland_session.hpp"

namespace pimu::test {

namespace {

constexpr const char* service = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* session_interface = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr int left_button = 0x110;  // BTN_LEFT

// Takes ownership of the error: its message is copied out before it is freed. A null error gives
// "no answer".
std::string take_error(GError* error) {
    std::string text = error ? error->message : "no answer";
    if (error)
        g_error_free(error);
    return text;
}

}  // namespace

MutterInput::MutterInput(const std::string& bus_address) {
    GError* error = nullptr;
    m_bus = g_dbus_connection_new_for_address_sync(bus_address.c_str(),
                                                   GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                   nullptr, nullptr, &error);
    if (!m_bus)
        throw std::runtime_error("no session bus for mutter's remote desktop: " + take_error(error));
    // Holds the latest refusal, so the exception after the wait can say why the last attempt
    // failed.
    std::string why;
    // mutter offers the service a moment after its display answers.
    wait_until(
        [&] {
            GError* e = nullptr;
            GVariant* reply =
                g_dbus_connection_call_sync(m_bus, service, "/org/gnome/Mutter/RemoteDesktop", service, "CreateSession",
                                            nullptr, G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &e);
            if (!reply) {
                why = take_error(e);
                return false;
            }
            const char* path = nullptr;
            // "&o" borrows the string from inside `reply`, so the path is copied into m_session
            // before the reply is released.
            g_variant_get(reply, "(&o)", &path);
            m_session = path;
            g_variant_unref(reply);
            return true;
        },
        std::chrono::seconds(60));
    // An empty path means no attempt succeeded. The destructor does not run for a constructor that
    // throws, so the connection is released here.
    if (m_session.empty()) {
        g_object_unref(m_bus);
        throw std::runtime_error("mutter's remote desktop did not answer: " + why);
    }
    call("Start", nullptr);
}

MutterInput::~MutterInput() {
    try {
        call("Stop", nullptr);
    } catch (const std::exception&) {
        // mutter may have ended first; the connection's end closes the session anyway.
    }
    g_dbus_connection_close_sync(m_bus, nullptr, nullptr);
    g_object_unref(m_bus);
}

// A floating `args`, as g_variant_new returns it, is consumed by the call, so callers do not
// release it. Null stands for no arguments.
void MutterInput::call(const char* method, GVariant* args) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(m_bus, service, m_session.c_str(), session_interface, method, args,
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!reply)
        throw std::runtime_error(std::string("mutter's remote desktop refused ") + method + ": " + take_error(error));
    g_variant_unref(reply);
}

// Releasing in reverse keeps a modifier down around its key: {Control, A} sends Control down, A
// down, A up, Control up.
void MutterInput::press(const std::vector<std::uint32_t>& keysyms) {
    for (auto key : keysyms)
        call("NotifyKeyboardKeysym", g_variant_new("(ub)", key, TRUE));
    for (auto it = keysyms.rbegin(); it != keysyms.rend(); ++it)
        call("NotifyKeyboardKeysym", g_variant_new("(ub)", *it, FALSE));
}

void MutterInput::move_by(double dx, double dy) {
    call("NotifyPointerMotionRelative", g_variant_new("(dd)", dx, dy));
}

void MutterInput::move_to(double x, double y, double width, double height) {
    // From the bottom-right corner: GNOME's hot corner is the top-left one, and a pointer that
    // passes there opens the overview over every window.
    move_by(100000, 100000);
    // The large move before this leaves the pointer on the last pixel, (1919, 1079) for 1920 by
    // 1080. To reach (100, 50) the step is therefore (-1819, -1029). A wrong `width` or `height`
    // shifts the target by the same amount.
    move_by(x - (width - 1), y - (height - 1));
}

void MutterInput::button(bool pressed) {
    call("NotifyPointerButton", g_variant_new("(ib)", left_button, pressed ? TRUE : FALSE));
}

void MutterInput::click() {
    button(true);
    button(false);
}

bool leave_overview(const WaylandSession& session, MutterInput& input, std::chrono::seconds limit) {
    // Only an answer containing "false" counts as closed; any other text keeps the wait going.
    auto open = [&] {
        return session
                   .run({"gdbus", "call", "--session", "--dest", "org.gnome.Shell", "--object-path", "/org/gnome/Shell",
                         "--method", "org.freedesktop.DBus.Properties.Get", "org.gnome.Shell", "OverviewActive"})
                   .find("false") == std::string::npos;
    };
    constexpr std::uint32_t escape = 0xff1b;
    return wait_until(
        [&] {
            if (!open())
                return true;
            input.press({escape});
            // Gives the shell up to two seconds to report the change before Escape is pressed
            // again, rather than sending a key on every poll.
            return wait_until([&] { return !open(); }, std::chrono::seconds(2));
        },
        limit);
}

}  // namespace pimu::test
