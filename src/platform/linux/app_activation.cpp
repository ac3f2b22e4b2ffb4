/*
 * Finds the D-Bus name under which a process offers the org.freedesktop.Application interface, and
 * asks that application to activate itself. The lookup lists the bus names, keeps those owned by
 * the process and introspects each one until the interface turns up. A startup id can be made
 * separately on the GTK thread and passed along with the activation; an empty id is simply left
 * out. The bus calls block the calling thread.
 */
#include "platform/linux/app_activation.hpp"

#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <chrono>
#include <future>
#include <memory>
#include <vector>

#include "platform/linux/gobject_ptr.hpp"

namespace pimu::platform::linux_desktop {

namespace {

using gtk::GCharPtr;
using gtk::GErrorPtr;
using gtk::GObjectPtr;

// Applies to each bus call. A lookup makes several in a row, so it can take longer than this in
// total.
constexpr int kBusTimeoutMs = 5000;
constexpr auto kGtkThreadWait = std::chrono::seconds(5);

struct VariantUnref {
    void operator()(GVariant* v) const {
        if (v)
            g_variant_unref(v);
    }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// Makes one blocking call and returns null on failure, including a reply of another type than
// asked for. A floating `args` is consumed by the call, so callers do not free it. Auto-start is
// off, so asking about a name does not launch its service.
VariantPtr bus_call(GDBusConnection* bus, const char* name, const char* path, const char* interface, const char* method,
                    GVariant* args, const char* reply_type, GErrorPtr* error = nullptr) {
    GError* raw = nullptr;
    VariantPtr reply(g_dbus_connection_call_sync(bus, name, path, interface, method, args,
                                                 reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                 G_DBUS_CALL_FLAGS_NO_AUTO_START, kBusTimeoutMs, nullptr, &raw));
    // The error is owned by this function: it is either handed to the caller or freed.
    if (error)
        error->reset(raw);
    else if (raw)
        g_error_free(raw);
    return reply;
}

// A GApplication exports itself at its id with the dots made slashes (and dashes underscores).
std::string object_path(const std::string& app_id) {
    std::string path = "/" + app_id;
    // For example, "org.example.my-app" becomes "/org/example/my_app".
    for (auto& c : path)
        c = c == '.' ? '/' : c == '-' ? '_' : c;
    return path;
}

bool offers_application(GDBusConnection* bus, const std::string& name) {
    auto xml = bus_call(bus, name.c_str(), object_path(name).c_str(), "org.freedesktop.DBus.Introspectable",
                        "Introspect", nullptr, "(s)");
    if (!xml)
        return false;
    const char* text = nullptr;
    // The text is borrowed from the reply, which must stay alive until the search is done.
    g_variant_get(xml.get(), "(&s)", &text);
    // The quotes are part of the search, so a longer interface name that merely starts the same
    // does not match.
    return std::string_view(text).find("\"org.freedesktop.Application\"") != std::string_view::npos;
}

// The process's well-known names on the bus (unique names ":1.n" are never an application's id).
std::vector<std::string> names_of(GDBusConnection* bus, std::int64_t pid) {
    std::vector<std::string> out;
    auto names = bus_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
                          nullptr, "(as)");
    if (!names)
        return out;
    GVariantIter* iter = nullptr;
    const char* name = nullptr;
    g_variant_get(names.get(), "(as)", &iter);
    // Each name points into the list reply and is copied only when it is kept. The iterator was
    // allocated by g_variant_get and must be freed after the loop.
    while (g_variant_iter_next(iter, "&s", &name)) {
        if (name[0] == ':' || std::string_view(name) == "org.freedesktop.DBus")
            continue;
        auto owner = bus_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                              "GetConnectionUnixProcessID", g_variant_new("(s)", name), "(u)");
        guint32 owner_pid = 0;
        if (owner)
            g_variant_get(owner.get(), "(u)", &owner_pid);
        // A name can vanish between listing and asking; it then has no reply and is skipped.
        // Widening the unsigned id to 64 bits keeps the comparison exact.
        if (owner && static_cast<std::int64_t>(owner_pid) == pid)
            out.emplace_back(name);
    }
    g_variant_iter_free(iter);
    return out;
}

GObjectPtr<GDBusConnection> session_bus() {
    return GObjectPtr<GDBusConnection>(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
}

// The X server's time now: a property change on a window of our own comes back stamped with it.
guint32 server_time() {
    GdkWindowAttr attributes{};
    attributes.window_type = GDK_WINDOW_TEMP;
    attributes.wclass = GDK_INPUT_ONLY;
    attributes.width = attributes.height = 1;
    attributes.override_redirect = TRUE;
    // Needed by gdk_x11_get_server_time, which waits for the property event on this window and
    // would hang without it.
    attributes.event_mask = GDK_PROPERTY_CHANGE_MASK;
    GdkWindow* window = gdk_window_new(nullptr, &attributes, GDK_WA_NOREDIR);
    guint32 time = gdk_x11_get_server_time(window);
    gdk_window_destroy(window);
    return time;
}

// On the GTK thread. The launch context announces the id on the X display as it makes it.
std::string make_startup_id(const std::string& app) {
    GdkDisplay* display = gdk_display_get_default();
    // Without an X11 display, as on Wayland, the id is empty.
    if (!display || !GDK_IS_X11_DISPLAY(display))
        return {};
    GObjectPtr<GdkAppLaunchContext> context(gdk_display_get_app_launch_context(display));
    // Mutter refuses an id stamped with no time.
    gdk_app_launch_context_set_timestamp(context.get(), server_time());
    // Only describes an application for the launch context; nothing is started from it.
    GObjectPtr<GAppInfo> info(
        g_app_info_create_from_commandline(app.c_str(), app.c_str(), G_APP_INFO_CREATE_NONE, nullptr));
    if (!info)
        return {};
    GCharPtr id(g_app_launch_context_get_startup_notify_id(G_APP_LAUNCH_CONTEXT(context.get()), info.get(), nullptr));
    return id ? std::string(id.get()) : std::string();
}

}  // namespace

std::optional<std::string> application_bus_name(std::int64_t pid) {
    if (pid <= 0)
        return std::nullopt;
    auto bus = session_bus();
    if (!bus)
        return std::nullopt;
    // The first name that offers the interface wins. A process with bus names but no such
    // interface gives no result.
    for (const auto& name : names_of(bus.get(), pid))
        if (offers_application(bus.get(), name))
            return name;
    return std::nullopt;
}

std::string x11_startup_id(const std::string& app) {
    struct Job {
        std::string app;
        std::promise<std::string> made;
    };
    // Shared between this function and the queued callback, so whichever finishes last frees it.
    auto job = std::make_shared<Job>();
    job->app = app;
    // Taken before the job is handed over, since the GTK thread may fulfil the promise at any time
    // after that. If the caller already owns the default main context, the job runs at once and
    // the wait below returns immediately.
    auto made = job->made.get_future();
    // The job outlives a wait that gives up: the GTK thread holds it until it has run.
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
            auto& job = *static_cast<std::shared_ptr<Job>*>(data);
            job->made.set_value(make_startup_id(job->app));
            return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<Job>(job), +[](gpointer data) { delete static_cast<std::shared_ptr<Job>*>(data); });
    // A GTK thread that is busy too long costs only the id; the caller gets an empty string, as
    // when none could be made.
    if (made.wait_for(kGtkThreadWait) != std::future_status::ready)
        return {};
    return made.get();
}

Done activate_application(const std::string& bus_name, const std::string& startup_id) {
    auto bus = session_bus();
    if (!bus)
        return std::unexpected("The session bus does not answer.");
    GVariantBuilder data;
    g_variant_builder_init(&data, G_VARIANT_TYPE_VARDICT);
    if (!startup_id.empty())
        g_variant_builder_add(&data, "{sv}", "desktop-startup-id", g_variant_new_string(startup_id.c_str()));
    GErrorPtr error;
    // Building the arguments consumes the dictionary builder, so it needs no clearing. The reply
    // type is left open because only success matters. An application that has quit meanwhile is
    // not started again; the call fails.
    auto reply = bus_call(bus.get(), bus_name.c_str(), object_path(bus_name).c_str(), "org.freedesktop.Application",
                          "Activate", g_variant_new("(a{sv})", &data), nullptr, &error);
    if (!reply)
        return std::unexpected(error ? std::string(error->message) : std::string("It did not answer."));
    return {};
}

}  // namespace pimu::platform::linux_desktop
