/*
 * Turns the fixed item table into a tray menu, has a platform factory make the icon, and keeps the
 * tray with its English labels as managed state. A click comes back as an item id: two ids act
 * here on the settings window or the process, the rest go to the island page. Re-labelling and the
 * icon check read that state, so until the build has succeeded they find no tray.
 */
#include "pages/tray.hpp"

#include "core/i18n.hpp"
#include "core/log.hpp"
#include "pages/events.hpp"
#include "platform/shell.hpp"
#include "platform/windows.hpp"

namespace pimu::tray {

platform::TraySpec menu_spec(std::optional<std::filesystem::path> icon) {
    platform::TraySpec spec{.id = std::string(icon_id), .tooltip = std::string(tooltip), .icon = std::move(icon)};
    // Entries are picked by index, so inserting or moving a row in the items table also changes
    // which item the numbers below mean.
    auto item = [&](std::size_t i) {
        spec.entries.push_back({std::string(items[i].id), i18n::translate(items[i].label), false});
    };
    auto separator = [&] { spec.entries.push_back({{}, {}, true}); };
    item(0), item(1), separator(), item(2), item(3), item(4), separator(), item(5);
    return spec;
}

std::expected<void, std::string> build(const App& app, const platform::TrayFactory& factory,
                                       std::optional<std::filesystem::path> icon) {
    auto labels = std::make_shared<MenuLabels>();
    // The English text is stored, not the translation, because apply_language() translates again
    // from English.
    for (const auto& item : items)
        labels->entries.emplace_back(std::string(item.label), std::string(item.id));
    auto made = factory(menu_spec(std::move(icon)), [app](std::string id) { on_menu_event(app, id); });
    if (!made)
        return std::unexpected(made.error());
    labels->tray = std::shared_ptr<platform::Tray>(std::move(*made));
    // Registered last, with the tray already in it; a failed factory returns earlier and leaves no
    // state behind.
    app.states().manage<MenuLabels>(std::move(labels));
    return {};
}

bool icon_shown(const App& app) {
    auto labels = app.state<MenuLabels>();
    if (!labels || !labels->tray)
        return false;
    bool shown = labels->tray->shown();
    // exchange() yields the previous answer: -1 then 1 logs, 1 then 1 stays silent, 1 then 0 logs
    // again. Being atomic, it lets just one of two threads that see the same change write the
    // line.
    if (labels->last_shown.exchange(shown ? 1 : 0) != (shown ? 1 : 0))
        append_log(shown ? "tray: the desktop shows the tray icon"
                         : "tray: nothing on this desktop shows the tray icon — the island's quick settings offer its "
                           "items");
    return shown;
}

void on_menu_event(const App& app, std::string_view id) {
    if (id == "settings") {
        show_settings_window(app);
    } else if (id == "quit") {
        if (auto control = app.state<platform::AppControl>())
            control->exit(0);
    } else {
        island::emit_to_island(app.shell(), "tray", std::string(id));
    }
}

namespace {

// Marks that the settings window was placed once; afterwards it opens where the user left it.
struct SettingsWindowPlaced {};

// Left to the window manager, the window may open with its bottom (and the end of the Language
// list) below the screen: it opens centred on the work area instead.
void place_settings_window(const App& app) {
    auto* windows = app.shell().windows();
    if (!windows || app.state<SettingsWindowPlaced>())
        return;
    auto list = windows->displays();
    if (!list)
        return;
    auto spec = platform::settings_window_spec({});
    auto placed = platform::place_on_work_area(*list, windows->pointer(), spec.width, spec.height, title_bar_points);
    if (!placed)
        return;
    // The mark is set once a place was worked out; a return above leaves it unset, so the next
    // opening tries again.
    app.states().manage(std::make_shared<SettingsWindowPlaced>());
    windows->set_size("settings", placed->size);
    windows->set_position("settings", placed->position);
}

}  // namespace

void show_settings_window(const App& app) {
    auto control = app.state<platform::AppControl>();
    if (!control || !control->has_window("settings")) {
        append_log("settings window missing");
        return;
    }
    // Placed before it is shown, so that the window does not first appear elsewhere.
    place_settings_window(app);
    (void)control->unminimize("settings");
    (void)control->show("settings");
    (void)control->focus("settings");
}

void apply_language(const App& app) {
    if (auto labels = app.state<MenuLabels>(); labels && labels->tray)
        for (const auto& [english, id] : labels->entries)
            (void)labels->tray->set_label(id, i18n::translate(english));
    if (auto control = app.state<platform::AppControl>(); control && control->has_window("settings"))
        (void)control->set_title("settings", i18n::translate(settings_title));
}

}  // namespace pimu::tray
