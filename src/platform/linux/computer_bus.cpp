/*
 * Queries and changes Wi-Fi, power, session lock and backlight by synchronous calls to services on
 * the system D-Bus. Each public function builds its own Bus, which connects in its constructor and
 * closes in its destructor. Requests go through Bus::call, or Bus::get for a property, and come
 * back as an owned Variant or null, with the failure's message kept in the Bus. The functions then
 * turn a null into their own result: an error, an empty optional or a plain word.
 */
#include "platform/linux/computer_bus.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "platform/linux/gobject_ptr.hpp"

namespace pimu::platform::linux_desktop {

namespace {

// Also the name of the service's main interface, so it is passed both as destination and as
// interface; kUpower is used the same way.
constexpr const char* kNm = "org.freedesktop.NetworkManager";
constexpr const char* kNmPath = "/org/freedesktop/NetworkManager";
constexpr const char* kUpower = "org.freedesktop.UPower";
constexpr const char* kLogin = "org.freedesktop.login1";

// A GVariant is reference counted but is not a GObject, so it needs g_variant_unref rather than
// the pointer type used for the connection.
struct VariantUnref {
    void operator()(GVariant* v) const {
        if (v)
            g_variant_unref(v);
    }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// A private connection to the system bus: the shared one GIO keeps would outlive a change of
// $DBUS_SYSTEM_BUS_ADDRESS, and a call here must never wait on another thread's use of it.
class Bus {
public:
    // GIO takes the time limit as an int of milliseconds. A failed connection does not throw: the
    // Bus tests false, error() has the reason, and every later call returns null.
    explicit Bus(BusTiming timing) : m_timeout(static_cast<int>(timing.call.count())) {
        GError* error = nullptr;
        char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
        // The message bus flag makes GIO say Hello to the bus and get a unique name, without which
        // the bus would not route calls to services. When the address lookup failed, `error`
        // already holds the reason and no connection is tried.
        if (address)
            m_conn.reset(g_dbus_connection_new_for_address_sync(
                address,
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error));
        remember(error);
        g_free(address);
    }
    // Runs before m_conn drops its reference, so the connection is closed explicitly first.
    ~Bus() {
        if (m_conn)
            g_dbus_connection_close_sync(m_conn.get(), nullptr, nullptr);
    }
    // The destructor closes the connection, so a copy would close it while the other still used
    // it.
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    explicit operator bool() const { return m_conn != nullptr; }
    [[nodiscard]] const std::string& error() const { return m_error; }

    // The reply's tuple, or null (the error kept).
    Variant call(const char* dest, const char* path, const char* iface, const char* method, GVariant* params,
                 const char* reply_type) {
        // `params` usually arrives with a floating reference that the GIO call would consume. With
        // no connection nobody takes it, so it is sunk and released here; callers can therefore
        // pass a fresh g_variant_new in either case.
        if (!m_conn) {
            if (params)
                g_variant_unref(g_variant_ref_sink(params));
            return nullptr;
        }
        GError* error = nullptr;
        // GIO turns a reply of another type than `reply_type` into an error, so callers may unpack
        // a non-null reply with the matching format string. A null type accepts any reply.
        GVariant* reply = g_dbus_connection_call_sync(m_conn.get(), dest, path, iface, method, params,
                                                      reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, m_timeout, nullptr, &error);
        remember(error);
        return Variant(reply);
    }

    // The property's value, or null.
    Variant get(const char* dest, const char* path, const char* iface, const char* name) {
        Variant reply =
            call(dest, path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", iface, name), "(v)");
        if (!reply)
            return nullptr;
        // Get wraps the property in a variant. Unpacking "v" yields a new reference to the inner
        // value, which stays valid after `reply` is released.
        GVariant* value = nullptr;
        g_variant_get(reply.get(), "(v)", &value);
        return Variant(value);
    }

private:
    // Takes ownership of the error. A null leaves the earlier message in place, so error() is
    // meaningful only right after a failure.
    void remember(GError* error) {
        if (!error)
            return;
        // The remote error's name is noise for the model; the message is the sentence.
        g_dbus_error_strip_remote_error(error);
        m_error = error->message;
        g_error_free(error);
    }

    gtk::GObjectPtr<GDBusConnection> m_conn;
    int m_timeout;
    std::string m_error;
};

// A missing value and one of another type both give an empty string, which callers treat as not
// found.
std::string text_of(const Variant& v) {
    if (!v || !g_variant_is_of_type(v.get(), G_VARIANT_TYPE_STRING))
        return {};
    return g_variant_get_string(v.get(), nullptr);
}

// The object path of NetworkManager's first Wi-Fi device (type 2), or "".
std::string wifi_device_path(Bus& bus) {
    Variant devices = bus.call(kNm, kNmPath, kNm, "GetDevices", nullptr, "(ao)");
    if (!devices)
        return {};
    GVariantIter* iter = nullptr;
    const char* path = nullptr;
    std::string found;
    g_variant_get(devices.get(), "(ao)", &iter);
    // "&o" lends a pointer into `devices` instead of copying, so the path is copied into `found`.
    // Testing `found` first ends the loop at the first match without asking the remaining devices.
    while (found.empty() && g_variant_iter_next(iter, "&o", &path)) {
        Variant type = bus.get(kNm, path, "org.freedesktop.NetworkManager.Device", "DeviceType");
        // The type is checked before the value is read, since g_variant_get_uint32 requires a
        // uint32.
        if (type && g_variant_is_of_type(type.get(), G_VARIANT_TYPE_UINT32) && g_variant_get_uint32(type.get()) == 2)
            found = path;
    }
    g_variant_iter_free(iter);
    return found;
}

// Numbers without a case, 0 among them, give "unknown"; upower_power passes 0 when the state
// cannot be read.
std::string upower_state(std::uint32_t state) {
    switch (state) {
        case 1:
            return "charging";
        case 2:
            return "discharging";
        case 3:
            return "empty";
        case 4:
            return "charged";
        case 5:
            return "not charging";
        case 6:
            return "discharging";
        default:
            return "unknown";
    }
}

}  // namespace

std::optional<std::string> nm_wifi_device(BusTiming timing) {
    Bus bus(timing);
    std::string path = wifi_device_path(bus);
    if (path.empty())
        return std::nullopt;
    std::string name = text_of(bus.get(kNm, path.c_str(), "org.freedesktop.NetworkManager.Device", "Interface"));
    // The explicit empty optional gives both branches a common type.
    return name.empty() ? std::optional<std::string>() : name;
}

Done nm_set_wireless(bool on, BusTiming timing) {
    Bus bus(timing);
    // No separate check of the connection is needed: without one, call returns null and error()
    // still has the constructor's message. The boolean is floating and is taken over by the outer
    // tuple.
    Variant done = bus.call(kNm, kNmPath, "org.freedesktop.DBus.Properties", "Set",
                            g_variant_new("(ssv)", kNm, "WirelessEnabled", g_variant_new_boolean(on)), nullptr);
    if (!done)
        return std::unexpected(bus.error());
    return {};
}

std::string nm_wifi_network(BusTiming timing) {
    Bus bus(timing);
    Variant enabled = bus.get(kNm, kNmPath, kNm, "WirelessEnabled");
    if (!enabled)
        return "unknown";
    // Looked up before the radio's state is judged, so a computer without a Wi-Fi device is
    // reported as such even when wireless is switched off.
    std::string device = wifi_device_path(bus);
    if (device.empty())
        return "no Wi-Fi device";
    if (g_variant_is_of_type(enabled.get(), G_VARIANT_TYPE_BOOLEAN) && !g_variant_get_boolean(enabled.get()))
        return "off";
    // NetworkManager gives the path "/" when there is no active access point.
    Variant ap = bus.get(kNm, device.c_str(), "org.freedesktop.NetworkManager.Device.Wireless", "ActiveAccessPoint");
    if (!ap || !g_variant_is_of_type(ap.get(), G_VARIANT_TYPE_OBJECT_PATH) ||
        std::string_view(g_variant_get_string(ap.get(), nullptr)) == "/")
        return "not connected";
    Variant ssid =
        bus.get(kNm, g_variant_get_string(ap.get(), nullptr), "org.freedesktop.NetworkManager.AccessPoint", "Ssid");
    if (!ssid || !g_variant_is_of_type(ssid.get(), G_VARIANT_TYPE_BYTESTRING))
        return "not connected";
    gsize size = 0;
    // An SSID is an array of bytes with no terminating zero, so the string is built from pointer
    // and length. The bytes are returned as they are, in whatever encoding the network uses.
    const void* bytes = g_variant_get_fixed_array(ssid.get(), &size, 1);
    return std::string(static_cast<const char*>(bytes), size);
}

std::optional<Power> upower_power(BusTiming timing) {
    Bus bus(timing);
    const char* display = "/org/freedesktop/UPower/devices/DisplayDevice";
    const char* device_iface = "org.freedesktop.UPower.Device";
    // Read first because it doubles as the test of whether UPower answers; without it the whole
    // result is none.
    Variant on_battery = bus.get(kUpower, "/org/freedesktop/UPower", kUpower, "OnBattery");
    if (!on_battery)
        return std::nullopt;
    Power power;
    power.source = g_variant_get_boolean(on_battery.get()) ? "Battery Power" : "AC Power";
    Variant present = bus.get(kUpower, display, device_iface, "IsPresent");
    Variant type = bus.get(kUpower, display, device_iface, "Type");
    // Type 2 is a battery; the display device of a desktop computer has none.
    if (present && g_variant_get_boolean(present.get()) && type && g_variant_get_uint32(type.get()) == 2) {
        // Adding 0.5 before the cast rounds to the nearest whole percent: 79.6 becomes 80.1 and
        // then 80, while 79.4 becomes 79.9 and then 79. An unreadable percentage counts as 0.
        Variant percent = bus.get(kUpower, display, device_iface, "Percentage");
        Variant state = bus.get(kUpower, display, device_iface, "State");
        power.battery = Battery{percent ? static_cast<int>(g_variant_get_double(percent.get()) + 0.5) : 0,
                                upower_state(state ? g_variant_get_uint32(state.get()) : 0)};
    }
    return power;
}

namespace {

const char* const kLoginManager = "/org/freedesktop/login1";
const char* const kLoginManagerIface = "org.freedesktop.login1.Manager";

// This login session's id: $XDG_SESSION_ID, else the session logind finds for this process.
std::string login_session_id(Bus& bus) {
    // A variable that is set but empty counts as unset.
    if (const char* id = std::getenv("XDG_SESSION_ID"); id && *id)
        return id;
    Variant path = bus.call(kLogin, kLoginManager, kLoginManagerIface, "GetSessionByPID",
                            g_variant_new("(u)", static_cast<std::uint32_t>(::getpid())), "(o)");
    if (!path)
        return {};
    const char* p = nullptr;
    g_variant_get(path.get(), "(&o)", &p);
    // `p` points into `path`, which must stay alive up to here. The id is fetched because
    // LockSession and GetSession take an id, not an object path.
    return text_of(bus.get(kLogin, p, "org.freedesktop.login1.Session", "Id"));
}

}  // namespace

Done logind_lock(BusTiming timing) {
    Bus bus(timing);
    // Checked up front so that a failed connection is reported as itself and not as a missing
    // login session.
    if (!bus)
        return std::unexpected(bus.error());
    std::string session = login_session_id(bus);
    if (session.empty())
        return std::unexpected("No login session to lock.");
    if (!bus.call(kLogin, kLoginManager, kLoginManagerIface, "LockSession", g_variant_new("(s)", session.c_str()),
                  nullptr))
        return std::unexpected(bus.error());
    return {};
}

Done logind_set_brightness(std::string_view device, std::uint32_t value, BusTiming timing) {
    Bus bus(timing);
    if (!bus)
        return std::unexpected(bus.error());
    std::string session = login_session_id(bus);
    if (session.empty())
        return std::unexpected("No login session to set the brightness of.");
    // SetBrightness is a method of the session object, so the id is first turned into that
    // object's path.
    Variant path =
        bus.call(kLogin, kLoginManager, kLoginManagerIface, "GetSession", g_variant_new("(s)", session.c_str()), "(o)");
    if (!path)
        return std::unexpected(bus.error());
    const char* p = nullptr;
    g_variant_get(path.get(), "(&o)", &p);
    // A string_view need not end in a zero, which the "s" format requires, hence the copy.
    std::string name(device);
    // `value` is passed on as given, so keeping it within the device's range is up to the caller.
    if (!bus.call(kLogin, p, "org.freedesktop.login1.Session", "SetBrightness",
                  g_variant_new("(ssu)", "backlight", name.c_str(), value), nullptr))
        return std::unexpected(bus.error());
    return {};
}

}  // namespace pimu::platform::linux_desktop
