/*
 * Keeps this program's entries among GNOME's custom key bindings. The settings hold a list of
 * paths, and at each path an entry with a name, a command and keys. replace() and remove() read
 * the list, split it by is_own() and write it back under one lock. Entries are filled before the
 * list names them and cleared only after it has stopped doing so.
 */
#include "platform/linux/gnome_key_bindings.hpp"

#include <algorithm>
#include <mutex>

#include <gio/gio.h>

#include "platform/linux/gobject_ptr.hpp"

namespace pimu::platform::gnome {

namespace {

using gtk::GObjectPtr;

constexpr const char* list_schema = "org.gnome.settings-daemon.plugins.media-keys";
constexpr const char* list_key = "custom-keybindings";
// This schema has no fixed path, so each entry is opened with its own; the list's schema is opened
// without one.
constexpr const char* entry_schema = "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding";
constexpr std::string_view entry_base = "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/";
// Ownership rests on this prefix alone. With another one, bindings already in a user's settings
// would count as the user's and never be removed.
constexpr std::string_view own_prefix = "pimu-";

std::mutex g_write_mutex;  // one read-change-write of the list at a time in this process

bool is_own(std::string_view path) {
    return path.starts_with(std::string(entry_base) + std::string(own_prefix));
}

// The id "mute" gives ".../custom-keybindings/pimu-mute/". GSettings requires the slash at the
// end.
std::string path_of(const std::string& id) {
    return std::string(entry_base) + std::string(own_prefix) + id + "/";
}

std::vector<std::string> read_list(GSettings* list) {
    std::vector<std::string> paths;
    gchar** values = g_settings_get_strv(list, list_key);
    for (gchar** p = values; p && *p; ++p)
        paths.emplace_back(*p);
    g_strfreev(values);
    return paths;
}

// The array borrows the strings of `paths` and ends in a null pointer, as GLib expects; without
// paths it writes an empty list.
std::expected<void, std::string> write_list(GSettings* list, const std::vector<std::string>& paths) {
    std::vector<const gchar*> values;
    for (const auto& p : paths)
        values.push_back(p.c_str());
    values.push_back(nullptr);
    if (!g_settings_set_strv(list, list_key, values.data()))
        return std::unexpected("GNOME's list of custom key bindings cannot be written");
    return {};
}

// Clears what a binding of ours held, so that nothing of it stays in the user's settings.
void forget(const std::string& path) {
    GObjectPtr<GSettings> entry(g_settings_new_with_path(entry_schema, path.c_str()));
    for (const char* key : {"name", "command", "binding"})
        g_settings_reset(entry.get(), key);
}

// Writes the list, then clears the bindings it no longer names (never one the list still names).
std::expected<void, std::string> write_list_and_forget(GSettings* list, const std::vector<std::string>& paths,
                                                       const std::vector<std::string>& gone) {
    // If the list can't be written it still names the old entries, so they keep their contents.
    auto written = write_list(list, paths);
    if (written)
        for (const auto& path : gone)
            forget(path);
    // GSettings may write in the background; this waits until the changes are out, so that they
    // are not lost if the process ends soon after.
    g_settings_sync();
    return written;
}

}  // namespace

// g_settings_new ends the process when a schema is not installed, so both are looked up here,
// before the other methods create settings from them.
std::expected<std::shared_ptr<GnomeKeyBindings>, std::string> GnomeKeyBindings::open() {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    for (const char* id : {list_schema, entry_schema}) {
        GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, id, TRUE) : nullptr;
        if (!schema)
            return std::unexpected(std::string("the settings schema ") + id + " is not installed");
        g_settings_schema_unref(schema);
    }
    return std::make_shared<GnomeKeyBindings>();
}

// Looks at the list alone: an entry that has contents but is not listed does not count.
std::expected<bool, std::string> GnomeKeyBindings::added() {
    GObjectPtr<GSettings> list(g_settings_new(list_schema));
    auto paths = read_list(list.get());
    return std::ranges::any_of(paths, is_own);
}

std::expected<void, std::string> GnomeKeyBindings::replace(const std::vector<DesktopKeyBinding>& bindings) {
    std::lock_guard lock(g_write_mutex);
    GObjectPtr<GSettings> list(g_settings_new(list_schema));
    std::vector<std::string> kept, wanted, stale;
    for (const auto& b : bindings)
        wanted.push_back(path_of(b.id));
    // Our paths that are still wanted go into neither vector, since all wanted ones are appended
    // below. With user-a, pimu-a and pimu-b listed and b and c asked for, user-a is kept, pimu-a
    // is stale, and the new list is user-a, pimu-b, pimu-c.
    for (auto& path : read_list(list.get())) {
        if (!is_own(path))
            kept.push_back(std::move(path));
        else if (std::ranges::find(wanted, path) == wanted.end())
            stale.push_back(std::move(path));
    }
    // Each binding is whole before the list names it: the settings daemon reads it when it does.
    for (const auto& b : bindings) {
        GObjectPtr<GSettings> entry(g_settings_new_with_path(entry_schema, path_of(b.id).c_str()));
        // A key that can't be written ends the call before the list is changed or a stale entry
        // cleared.
        if (!g_settings_set_string(entry.get(), "name", b.name.c_str()) ||
            !g_settings_set_string(entry.get(), "command", b.command.c_str()) ||
            !g_settings_set_string(entry.get(), "binding", b.keys.c_str()))
            return std::unexpected("GNOME's custom key binding " + b.id + " cannot be written");
    }
    // The user's bindings keep their order, with ours after them.
    kept.insert(kept.end(), wanted.begin(), wanted.end());
    return write_list_and_forget(list.get(), kept, stale);
}

std::expected<void, std::string> GnomeKeyBindings::remove() {
    std::lock_guard lock(g_write_mutex);
    GObjectPtr<GSettings> list(g_settings_new(list_schema));
    std::vector<std::string> kept, own;
    // Each path goes to one of the two vectors; without any of ours, the list is written back as
    // it was.
    for (auto& path : read_list(list.get()))
        (is_own(path) ? own : kept).push_back(std::move(path));
    return write_list_and_forget(list.get(), kept, own);
}

}  // namespace pimu::platform::gnome
