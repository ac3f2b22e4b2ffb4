/*
 * Reads and drives one media player through blocking calls on the session bus. Reading fetches all
 * the player's properties in one call and turns the loosely typed reply into a PlayerReading;
 * commands become method calls or property writes. Every request goes through call(), which takes
 * the shared connection from connection() and reports either a reply or a failure, with "nobody
 * owns the name" told apart from the rest. A mutex covers only the connection pointer, so calls
 * from several threads can overlap on the bus.
 */
#include "platform/linux/mpris_player.hpp"

#include <gio/gio.h>

#include <cmath>
#include <mutex>
#include <string_view>

#include "platform/linux/gobject_ptr.hpp"

namespace pimu::platform::linux_desktop {

namespace {

constexpr const char* k_path = "/org/mpris/MediaPlayer2";
constexpr const char* k_player_iface = "org.mpris.MediaPlayer2.Player";
constexpr const char* k_props = "org.freedesktop.DBus.Properties";

// Drops one full reference, so a Variant may hold only references it owns. A floating value handed
// on to g_variant_new or to a call must stay a raw pointer.
struct VariantUnref {
    void operator()(GVariant* v) const {
        if (v)
            g_variant_unref(v);
    }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// How a call ended: its reply, or why not.
struct Reply {
    // Null when the call failed. A method that returns nothing still replies with an empty tuple,
    // so non-null means success.
    Variant value;
    bool no_owner = false;  // nobody owns the player's name: the player is not running
};

// Accepts an object path as well as a string because track ids come in both types. The type is
// checked first, since g_variant_get_string may be used only on string types; null or another type
// gives an empty string.
std::string text_of(GVariant* v) {
    if (v && (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)))
        return g_variant_get_string(v, nullptr);
    return {};
}

// Players write lengths and positions as any integer type, some as a double.
std::int64_t integer_of(GVariant* v) {
    if (!v)
        return 0;
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT64))
        return g_variant_get_int64(v);
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT64))
        return static_cast<std::int64_t>(g_variant_get_uint64(v));
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT32))
        return g_variant_get_int32(v);
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32))
        return g_variant_get_uint32(v);
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_DOUBLE)) {
        double d = g_variant_get_double(v);
        // Converting NaN or an infinity to an integer is undefined, so these count as 0. A
        // fraction is cut off: 1.9 becomes 1.
        return std::isfinite(d) ? static_cast<std::int64_t>(d) : 0;
    }
    return 0;
}

// A lone string counts as a list of one, for players that write the artist that way. Null or
// another type gives an empty list.
std::vector<std::string> texts_of(GVariant* v) {
    std::vector<std::string> out;
    if (!v)
        return out;
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING_ARRAY)) {
        gsize n = 0;
        const gchar** items = g_variant_get_strv(v, &n);
        for (gsize i = 0; i < n; ++i)
            out.emplace_back(items[i]);
        // Frees only the array: the strings still belong to `v` and were copied above.
        g_free(items);
    } else if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING)) {
        out.emplace_back(g_variant_get_string(v, nullptr));
    }
    return out;
}

// Leaves `out` untouched when the metadata is missing or no dictionary, which seek() relies on
// when its property request fails.
void read_metadata(GVariant* metadata, PlayerReading& out) {
    if (!metadata || !g_variant_is_of_type(metadata, G_VARIANT_TYPE_VARDICT))
        return;
    // A null expected type lets a value of any type through, so the helpers above decide what is
    // usable. The lookup returns a new reference, held by a temporary that lives until the value
    // has been copied out.
    auto lookup = [&](const char* key) { return Variant(g_variant_lookup_value(metadata, key, nullptr)); };
    out.track_id = text_of(lookup("mpris:trackid").get());
    out.title = text_of(lookup("xesam:title").get());
    out.artists = texts_of(lookup("xesam:artist").get());
    out.album = text_of(lookup("xesam:album").get());
    out.length_us = integer_of(lookup("mpris:length").get());
    out.art_url = text_of(lookup("mpris:artUrl").get());
}

// Expects the a{sv} dictionary of a GetAll reply; having one at all means the player is running. A
// missing or wrongly typed Shuffle or Volume keeps the default of PlayerReading, while missing
// texts become empty and a missing position 0.
PlayerReading reading_of(GVariant* props) {
    PlayerReading out;
    out.running = true;
    auto lookup = [&](const char* key) { return Variant(g_variant_lookup_value(props, key, nullptr)); };
    out.status = text_of(lookup("PlaybackStatus").get());
    out.loop_status = text_of(lookup("LoopStatus").get());
    if (Variant shuffle = lookup("Shuffle"); shuffle && g_variant_is_of_type(shuffle.get(), G_VARIANT_TYPE_BOOLEAN))
        out.shuffle = g_variant_get_boolean(shuffle.get());
    if (Variant volume = lookup("Volume"); volume && g_variant_is_of_type(volume.get(), G_VARIANT_TYPE_DOUBLE))
        out.volume = g_variant_get_double(volume.get());
    out.position_us = integer_of(lookup("Position").get());
    read_metadata(lookup("Metadata").get(), out);
    return out;
}

class MprisPlayer final : public MediaPlayer {
public:
    MprisPlayer(std::string bus_name, MprisTiming timing)
        : m_name(std::move(bus_name)), m_timeout(static_cast<int>(timing.call.count())) {
        // Only the address is kept here; connection() does the connecting. Without an address
        // every later call fails at once.
        gtk::GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
        if (address)
            m_address = address.get();
    }

    std::optional<PlayerReading> read() override {
        // The reply type makes GLib turn a reply of another shape into an error, so child 0 below
        // is sure to be the dictionary.
        Reply reply = call(k_props, "GetAll", g_variant_new("(s)", k_player_iface), "(a{sv})");
        // A player that is not running is a valid answer, the default reading. Any other failure,
        // such as a timeout or no bus, gives nullopt: the state is unknown.
        if (reply.no_owner)
            return PlayerReading{};
        if (!reply.value)
            return std::nullopt;
        Variant props(g_variant_get_child_value(reply.value.get(), 0));
        return reading_of(props.get());
    }

    // True means the player answered without an error, not that its state has already changed.
    bool control(const PlayerCommand& c) override {
        using K = PlayerCommand::Kind;
        switch (c.kind) {
            case K::PlayPause:
                return method("PlayPause");
            case K::Play:
                return method("Play");
            case K::Next:
                return method("Next");
            case K::Previous:
                return method("Previous");
            case K::Shuffle:
                return set("Shuffle", g_variant_new_boolean(c.on));
            case K::Repeat:
                return set("LoopStatus", g_variant_new_string(c.on ? "Playlist" : "None"));
            case K::Volume:
                // The command carries a percentage, MPRIS a fraction: 50 is sent as 0.5.
                return set("Volume", g_variant_new_double(c.number / 100.0));
            case K::Seek:
                return seek(c.number);
        }
        return false;
    }

    bool open_uri(const std::string& uri) override {
        return call(k_player_iface, "OpenUri", g_variant_new("(s)", uri.c_str()), nullptr).value != nullptr;
    }

private:
    bool method(const char* name) { return call(k_player_iface, name, nullptr, nullptr).value != nullptr; }

    bool set(const char* property, GVariant* value) {
        // The "v" boxes `value` and takes over its floating reference, so callers pass a fresh
        // value and never free it.
        return call(k_props, "Set", g_variant_new("(ssv)", k_player_iface, property, value), nullptr).value != nullptr;
    }

    // Returns the property without its variant wrapper, or null when the call failed.
    // g_variant_get hands out a new reference to the inner value, which the returned Variant owns.
    Variant get(const char* property) {
        Reply reply = call(k_props, "Get", g_variant_new("(ss)", k_player_iface, property), "(v)");
        if (!reply.value)
            return nullptr;
        GVariant* inner = nullptr;
        g_variant_get(reply.value.get(), "(v)", &inner);
        return Variant(inner);
    }

    // SetPosition needs the current track's object path; a player whose track id is not one
    // (older Spotify clients write "spotify:track:…") is moved by the difference instead.
    bool seek(double seconds) {
        // MPRIS counts in microseconds: 83.5 seconds becomes 83500000.
        auto target = static_cast<std::int64_t>(std::llround(seconds * 1e6));
        // Asked anew for each seek, because a player ignores SetPosition when the track id is not
        // that of its current track.
        Variant metadata = get("Metadata");
        PlayerReading now;
        read_metadata(metadata.get(), now);
        // The check must come before g_variant_new, whose "o" format requires a valid path. An
        // empty id, as after a failed metadata request, is not one and takes the relative way
        // below.
        if (g_variant_is_object_path(now.track_id.c_str()))
            return call(k_player_iface, "SetPosition", g_variant_new("(ox)", now.track_id.c_str(), target), nullptr)
                       .value != nullptr;
        Variant position = get("Position");
        if (!position)
            return false;
        // Seek takes an offset: with a target of 90000000 and a position of 60000000 it sends
        // 30000000, and a negative offset moves back.
        return call(k_player_iface, "Seek", g_variant_new("(x)", target - integer_of(position.get())), nullptr).value !=
               nullptr;
    }

    // The connection, opened again when the bus dropped it; null without a bus.
    gtk::GObjectPtr<GDBusConnection> connection() {
        // Held while connecting too, so that two threads finding no connection do not open two.
        std::lock_guard lock(m_mutex);
        if (m_conn && g_dbus_connection_is_closed(m_conn.get()))
            m_conn.reset();
        if (!m_conn && !m_address.empty()) {
            // The second flag makes GLib say Hello to the bus, which must come before any other
            // message there.
            auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
            m_conn.reset(g_dbus_connection_new_for_address_sync(m_address.c_str(), flags, nullptr, nullptr, nullptr));
            if (m_conn)
                g_dbus_connection_set_exit_on_close(m_conn.get(), FALSE);
        }
        // The caller gets a reference of its own, so another thread replacing m_conn cannot free
        // the connection in the middle of a call.
        return gtk::retain(m_conn.get());
    }

    // Blocks for at most m_timeout milliseconds. It takes over a floating `params` on every path;
    // a null `reply_type` accepts any reply.
    Reply call(const char* iface, const char* name, GVariant* params, const char* reply_type) {
        Reply out;
        auto conn = connection();
        if (!conn) {
            // Nothing will consume the floating parameters here, so they are sunk and released.
            if (params)
                g_variant_unref(g_variant_ref_sink(params));
            return out;
        }
        GError* raw = nullptr;
        // No auto-start: asking must never launch the player.
        out.value.reset(g_dbus_connection_call_sync(conn.get(), m_name.c_str(), k_path, iface, name, params,
                                                    reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                    G_DBUS_CALL_FLAGS_NO_AUTO_START, m_timeout, nullptr, &raw));
        gtk::GErrorPtr error(raw);
        // Only an error that came over the bus has a D-Bus name. Local failures such as a timeout
        // leave no_owner false.
        if (error && g_dbus_error_is_remote_error(error.get())) {
            gtk::GCharPtr remote(g_dbus_error_get_remote_error(error.get()));
            std::string_view why = remote ? remote.get() : "";
            out.no_owner = why == "org.freedesktop.DBus.Error.ServiceUnknown" ||
                           why == "org.freedesktop.DBus.Error.NameHasNoOwner";
        }
        return out;
    }

    std::string m_name;
    int m_timeout;
    std::string m_address;
    std::mutex m_mutex;
    // Guarded by m_mutex; null until the first call and after a failed attempt, which the next
    // call repeats.
    gtk::GObjectPtr<GDBusConnection> m_conn;
};

}  // namespace

std::shared_ptr<MediaPlayer> make_mpris_player(std::string bus_name, MprisTiming timing) {
    return std::make_shared<MprisPlayer>(std::move(bus_name), timing);
}

}  // namespace pimu::platform::linux_desktop
