/*
 * Builds a GTK menu and an app indicator from a tray description and ties their lifetimes to one
 * object. Clicks travel from GTK's "activate" signal through a small record per item to the shared
 * click callback. Label changes go the other way, posted to the main loop by whichever thread
 * asks. Whether the icon is actually visible is asked of the desktop's StatusNotifier watcher over
 * the session bus.
 */
#include "platform/linux/tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <map>

namespace pimu::platform::gtk_tray {

namespace {

using Poster = std::function<void(std::function<void()>)>;

// Serves both as the bus name to call and as the interface whose property is read.
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
// The watcher answers at once when it is there; a stuck one must not hold the caller.
constexpr int answer_limit_ms = 1000;

// Owns one reference to the indicator and one to the menu, both handed over by create(). The item
// pointers are borrowed: the menu keeps the items alive.
class IndicatorTray final : public Tray {
public:
    IndicatorTray(AppIndicator* indicator, GtkWidget* menu, std::map<std::string, GtkWidget*, std::less<>> items,
                  Poster post_main)
        : m_indicator(indicator), m_menu(menu), m_items(std::move(items)), m_post(std::move(post_main)) {}

    ~IndicatorTray() override {
        // The icon is withdrawn before the references go, so it disappears even if something else
        // still holds the indicator.
        app_indicator_set_status(m_indicator, APP_INDICATOR_STATUS_PASSIVE);
        g_object_unref(m_indicator);
        g_object_unref(m_menu);
    }

    // Success means that the change was queued, not that it is visible yet. The map isn't altered
    // after construction, so the look-up needs no lock.
    std::expected<void, std::string> set_label(std::string_view id, std::string text) override {
        auto it = m_items.find(id);
        if (it == m_items.end())
            return std::unexpected("no menu item " + std::string(id));
        GtkWidget* item = it->second;
        // The menu belongs to the main loop; keep the item alive until the change is made there.
        g_object_ref(item);
        m_post([item, text = std::move(text)] {
            gtk_menu_item_set_label(GTK_MENU_ITEM(item), text.c_str());
            // Balances the reference taken before posting; if the tray has gone meanwhile, this
            // may be the last one and frees the item.
            g_object_unref(item);
        });
        return {};
    }

    bool shown() override {
        // The watcher that StatusNotifier items register with says whether any host shows them.
        GError* error = nullptr;
        // The session connection is shared within the process, so the unref further down only
        // gives back this call's reference.
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!bus) {
            g_clear_error(&error);
            return false;
        }
        // With NO_AUTO_START the question doesn't launch a watcher. A reply that isn't of type
        // "(v)" arrives as an error, so the unpacking below can rely on its shape.
        GVariant* reply = g_dbus_connection_call_sync(
            bus, watcher_name, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", watcher_name, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
            G_DBUS_CALL_FLAGS_NO_AUTO_START, answer_limit_ms, nullptr, &error);
        g_object_unref(bus);
        if (!reply) {
            g_clear_error(&error);  // no watcher: nothing shows the icon
            return false;
        }
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        // The variant may hold any type, so it is checked before being read as a boolean. The
        // result is taken before both variants are released.
        bool registered = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
        g_variant_unref(value);
        g_variant_unref(reply);
        return registered;
    }

    GtkWidget* item(std::string_view id) const {
        auto it = m_items.find(id);
        return it == m_items.end() ? nullptr : it->second;
    }

private:
    AppIndicator* m_indicator;
    GtkWidget* m_menu;
    // std::less<> allows look-up by string_view without building a string. Separators are not in
    // the map.
    std::map<std::string, GtkWidget*, std::less<>> m_items;
    Poster m_post;
};

// One per menu item, owned by its signal connection; the callback itself is shared by all items.
struct ClickData {
    std::string id;
    std::shared_ptr<TrayClick> on_click;
};

void on_activate(GtkMenuItem*, gpointer data) {
    auto* click = static_cast<ClickData*>(data);
    // An empty callback is allowed: the click then does nothing.
    if (*click->on_click)
        (*click->on_click)(click->id);
}

// GLib calls this when the connection goes away, at the latest with the item, so the record lives
// as long as a click can arrive.
void free_click(gpointer data, GClosure*) {
    delete static_cast<ClickData*>(data);
}

}  // namespace

std::expected<std::unique_ptr<Tray>, std::string> create(const TraySpec& spec, TrayClick on_click, Poster post_main) {
    GtkWidget* menu = gtk_menu_new();
    if (!menu)
        return std::unexpected("cannot create the tray menu");
    // A new menu has only a floating reference. Sinking it makes it ours, so that the unref on
    // each failure path frees the menu and the items already added.
    g_object_ref_sink(menu);
    auto shared_click = std::make_shared<TrayClick>(std::move(on_click));
    std::map<std::string, GtkWidget*, std::less<>> items;
    for (const auto& entry : spec.entries) {
        GtkWidget* widget =
            entry.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(entry.label.c_str());
        if (!widget) {
            g_object_unref(menu);
            return std::unexpected(entry.separator ? "cannot create a menu separator"
                                                   : "cannot create the menu item " + entry.id);
        }
        if (!entry.separator) {
            g_signal_connect_data(widget, "activate", G_CALLBACK(on_activate), new ClickData{entry.id, shared_click},
                                  free_click, GConnectFlags(0));
            // With a repeated id the first item keeps the entry, so set_label reaches that one,
            // though clicks on both report the id.
            items.emplace(entry.id, widget);
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    }
    // GTK 3 widgets start hidden, so the items need this to appear in the menu.
    gtk_widget_show_all(menu);

    std::string icon = spec.icon ? spec.icon->string() : "application-x-executable";
    AppIndicator* indicator =
        app_indicator_new(spec.id.c_str(), icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator) {
        g_object_unref(menu);
        return std::unexpected("cannot create the tray icon");
    }
    app_indicator_set_title(indicator, spec.tooltip.c_str());
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    // An indicator starts passive; it is made active only once title and menu are in place.
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    return std::make_unique<IndicatorTray>(indicator, menu, std::move(items), std::move(post_main));
}

TrayFactory factory(Poster post_main) {
    return
        [post_main](const TraySpec& spec, TrayClick on_click) { return create(spec, std::move(on_click), post_main); };
}

bool activate_item(Tray& tray, std::string_view id) {
    // The cast is unchecked, so `tray` must come from create() or the factory here.
    GtkWidget* item = static_cast<IndicatorTray&>(tray).item(id);
    if (!item)
        return false;
    // The signal is emitted synchronously, so the click callback has run by the time this returns.
    gtk_menu_item_activate(GTK_MENU_ITEM(item));
    return true;
}

std::string item_label(Tray& tray, std::string_view id) {
    GtkWidget* item = static_cast<IndicatorTray&>(tray).item(id);
    const char* label = item ? gtk_menu_item_get_label(GTK_MENU_ITEM(item)) : nullptr;
    // GTK owns the label text, so a copy is returned; an unknown id gives an empty string.
    return label ? label : "";
}

}  // namespace pimu::platform::gtk_tray
