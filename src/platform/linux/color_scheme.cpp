#include "platform/linux/color_scheme.hpp"

#include <gio/gio.h>

#include <cstring>

#include "platform/linux/gobject_ptr.hpp"

namespace pimu::platform::linux_desktop {

namespace {

constexpr const char* kSchema = "org.gnome.desktop.interface";
constexpr const char* kKey = "color-scheme";

// The interface settings, or none when the schema or its key is not installed: g_settings_new
// would end the process on a missing schema. Made per call, so any thread may ask.
gtk::GObjectPtr<GSettings> interface_settings() {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (!source)
        return nullptr;
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, kSchema, TRUE);
    if (!schema)
        return nullptr;
    gtk::GObjectPtr<GSettings> settings(
        g_settings_schema_has_key(schema, kKey) ? g_settings_new_full(schema, nullptr, nullptr) : nullptr);
    g_settings_schema_unref(schema);
    return settings;
}

}  // namespace

std::optional<bool> prefers_dark() {
    auto settings = interface_settings();
    if (!settings)
        return std::nullopt;
    gtk::GCharPtr scheme(g_settings_get_string(settings.get(), kKey));
    return scheme && std::strcmp(scheme.get(), "prefer-dark") == 0;
}

Done set_prefers_dark(bool dark) {
    auto settings = interface_settings();
    if (!settings)
        return std::unexpected(std::string("This desktop has no colour-scheme setting."));
    if (!g_settings_set_string(settings.get(), kKey, dark ? "prefer-dark" : "default"))
        return std::unexpected(std::string("The colour-scheme setting is locked."));
    // The backend writes in the background; the answer waits until the value is stored.
    g_settings_sync();
    return {};
}

}  // namespace pimu::platform::linux_desktop
