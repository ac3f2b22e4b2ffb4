// Global shortcuts: the ten island actions that key combinations can trigger, how the user's
// bindings are checked and registered, the status each action ends up with and its JSON form for
// the settings page, and the handler that turns a pressed combination into an event for the island.
// The island page decides what each action does; the back end only names it.
//
// The desktop's facility is the managed state platform::GlobalShortcuts (see install()); without
// it every binding that would be registered is "unsupported".
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_handle.hpp"
#include "platform/desktop_key_bindings.hpp"
#include "platform/global_shortcuts.hpp"
#include "platform/wayland_desktop.hpp"

namespace pimu::shortcuts {

using Json = nlohmann::ordered_json;
using platform::Hotkey;

struct Action {
    std::string_view id;
    std::string_view default_keys;
    bool enabled_by_default;
    bool supported;  // false: the action does nothing on this system
};

// The fixed table; its order is the order of checking, registering and reporting.
inline constexpr std::array<Action, 10> actions{{
    {"toggleIsland", "Ctrl+Alt+N", false, true},
    {"openChat", "Ctrl+Alt+Space", true, true},
    {"goToAlert", "Ctrl+Alt+A", true, true},
    {"jumpToTerminal", "Ctrl+Alt+T", true, true},
    {"attachFrontWindow", "Ctrl+Alt+F", true, false},
    {"nextPill", "Ctrl+Alt+Right", true, true},
    {"prevPill", "Ctrl+Alt+Left", true, true},
    {"muteToggle", "Ctrl+Alt+S", true, true},
    {"desktopToggle", "Ctrl+Alt+D", true, true},
    {"wardrobeToggle", "Ctrl+Alt+G", true, true},
}};

[[nodiscard]] const Action* find_action(std::string_view id);

enum class Status : std::uint8_t {
    Active = 0,
    Off = 1,
    InUse = 2,
    Duplicate = 3,
    Invalid = 4,
    TypesCharacter = 5,  // not produced on this system
    Unsupported = 6,
    NotPorted = 7,
    Pending = 8,  // not produced on this system
    Refused = 9,  // not produced on this system
};
[[nodiscard]] std::string_view status_word(Status status);

struct ActionStatus {
    std::optional<std::string> typed;    // always absent on this system
    std::optional<std::string> trigger;  // the keys the desktop gave it, where the desktop picks them
    std::string id;
    Status status = Status::Off;
    bool operator==(const ActionStatus&) const = default;
};

enum class Portal : std::uint8_t { Pending = 0, Active = 1, None = 2 };

// One user binding, as the `shortcuts` setting holds it.
struct Binding {
    std::string keys;
    bool enabled = true;
};
using Bindings = std::map<std::string, Binding>;

// The managed state: which registered combination triggers which action, the outcome of the last
// apply() and what the desktop reported. Each field behind its own mutex; no two are ever held
// together.
class Registry {
public:
    void replace_ids(std::map<std::uint32_t, std::string> ids);
    void clear_ids();
    [[nodiscard]] std::optional<std::string> action_for(std::uint32_t hotkey_id) const;
    [[nodiscard]] std::map<std::uint32_t, std::string> ids() const;

    void replace_statuses(std::vector<ActionStatus> statuses);
    [[nodiscard]] std::vector<ActionStatus> statuses() const;

    void set_portal(Portal portal);
    [[nodiscard]] Portal portal() const;

    // The combinations the user's bindings ask for (valid and distinct), in table order, whether
    // or not this program could register them: the desktop's own key bindings can run them.
    void replace_combinations(std::vector<std::pair<std::string, Hotkey>> combinations);
    [[nodiscard]] std::vector<std::pair<std::string, Hotkey>> combinations() const;

    // The keys the desktop reported for each action, where it picks them (KDE's portal).
    void replace_triggers(std::map<std::string, std::string> triggers);
    [[nodiscard]] std::map<std::string, std::string> triggers() const;

private:
    mutable std::mutex m_ids_mutex;
    std::map<std::uint32_t, std::string> m_ids;
    mutable std::mutex m_statuses_mutex;
    std::vector<ActionStatus> m_statuses;
    mutable std::mutex m_portal_mutex;
    Portal m_portal = Portal::None;
    mutable std::mutex m_combinations_mutex;
    std::vector<std::pair<std::string, Hotkey>> m_combinations;
    mutable std::mutex m_triggers_mutex;
    std::map<std::string, std::string> m_triggers;
};

// The Wayland desktops whose own key bindings can run `pimu --shortcut <action>`: a Wayland
// compositor sends keys to the program only while one of its windows has the keyboard.
using Desktop = platform::WaylandDesktop;

struct StatusSnapshot {
    std::vector<ActionStatus> actions;
    std::string command;
    std::optional<std::string> blocked;  // "wayland" on a Wayland session without the portal
    Portal portal = Portal::None;
    std::optional<Desktop> desktop;
    std::vector<std::pair<std::string, Hotkey>> combinations;  // Registry::combinations()
    // On GNOME: whether this program's key bindings are in the desktop's settings; none where they
    // cannot be added there.
    std::optional<bool> desktop_bindings_added;
};

// A combination as a desktop's key bindings write it: sway's "Ctrl+Alt+space" or GNOME's
// accelerator "<Control><Alt>space" (X keysym names, which both take).
enum class BindingSyntax : std::uint8_t { sway, gnome };
[[nodiscard]] std::string desktop_keys(Hotkey hotkey, BindingSyntax syntax);
// The lines for sway's config that run each action: "bindsym Ctrl+Alt+space exec <command> openChat".
[[nodiscard]] std::vector<std::string> sway_config_lines(
    const std::vector<std::pair<std::string, Hotkey>>& combinations, std::string_view command);
// GNOME's custom key bindings that run each action: "<Control><Alt>space" runs "<command> openChat".
[[nodiscard]] std::vector<platform::DesktopKeyBinding> gnome_key_bindings(
    const std::vector<std::pair<std::string, Hotkey>>& combinations, std::string_view command);

// Adds the bindings of every active combination to the desktop's own key bindings (GNOME's
// custom shortcuts), or removes them again, at the user's request from the Shortcuts page; then
// sends "shortcuts-status" to every window. While they are there, apply() keeps them in step with
// the user's bindings. Fails where the desktop has no key bindings this program can write.
std::expected<void, std::string> add_desktop_bindings(const App& app);
std::expected<void, std::string> remove_desktop_bindings(const App& app);

// Reads a combination written as modifier and key names joined by "+", names in any case:
// Ctrl/Control, Alt/Option, Shift, Super/Command/Cmd/Meta, CommandOrControl (Control here);
// letters, digits, Space, arrows (Left or ArrowLeft), F1-F24, Escape, Enter, Tab, Home, End,
// PageUp, PageDown, Insert, Delete, Backspace and the punctuation keys. The key comes last.
[[nodiscard]] std::expected<Hotkey, std::string> parse_keys(std::string_view text);
// The combination the computer-use agent holds while it works; pressing it stops the agent.
inline constexpr Hotkey agent_stop_hotkey{platform::mod_control | platform::mod_alt, 0xff1b};
// The name `pimu --shortcut` takes for the stop key, where the desktop's own key binding runs it.
inline constexpr std::string_view agent_stop_action = "agentStop";

// Makes `facility` the desktop's global-shortcut facility of `app` (a managed state) and routes
// its presses to on_hotkey() on the main loop; the keys the desktop reports go to the registry and
// every window gets "shortcuts-status" again. Start-up calls it once when the desktop has one.
void install(const App& app, std::shared_ptr<platform::GlobalShortcuts> facility);

// Re-registers every binding, rebuilds the registry and sends "shortcuts-status" to every window.
// Any thread; concurrent calls run one after the other.
void apply(const App& app, const Bindings& bindings);
// The same for any map of action id to a record with `keys` and `enabled` (the settings' map).
template <class Map>
requires(!std::same_as<Map, Bindings>) void apply(const App& app, const Map& settings_map) {
    Bindings bindings;
    for (const auto& [id, b] : settings_map)
        bindings.emplace(id, Binding{b.keys, b.enabled});
    shortcuts::apply(app, bindings);
}

// Removes every global shortcut of the program (the agent's stop combination too) and clears the ids.
void unregister_all(const App& app);
// The facility's handler (main loop): presses only; the agent's stop combination stops the agent.
void on_hotkey(const App& app, Hotkey hotkey, platform::KeyState state);
// Logs "shortcut <id>" and tells the island.
void run_shortcut_action(const App& app, std::string_view id);

[[nodiscard]] StatusSnapshot status_snapshot(const App& app);
[[nodiscard]] Json status_json(const StatusSnapshot& snapshot);
// How to trigger an action from a terminal: the program's path (quoted when it holds a blank)
// followed by " --shortcut".
[[nodiscard]] std::string command_text();

// What pressing the agent's stop combination does: a managed state that start-up registers with
// the computer-use agent's stop. Without it the combination does nothing.
struct AgentStop {
    std::function<void(const App&)> stop;
};

}  // namespace pimu::shortcuts
