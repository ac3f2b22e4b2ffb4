/*
 * Turns the user's key bindings into registered global hotkeys and routes each press to the island
 * window. install() has to run before apply(), which looks the facility up among the managed
 * states. apply() parses and checks each binding, registers the accepted ones and stores ids,
 * statuses and combinations in the Registry; on_hotkey() later maps a pressed id back to its
 * action. The same combinations are also written out as sway config lines or GNOME key bindings
 * that run this program with the action's id. Pages learn of changes through status_snapshot() and
 * status_json().
 */
#include "pages/shortcuts.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>

#include <fmt/format.h>

#include "core/i18n_key.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "pages/events.hpp"
#include "platform/shell.hpp"

namespace pimu::shortcuts {

namespace {

// change_desktop_bindings() takes it too, since apply() writes the same desktop bindings. It is
// not recursive: code that already holds it must call unregister_all_locked(), not
// unregister_all().
std::mutex g_apply_mutex;  // one apply() or unregister_all() at a time

// Expects a lower-case name. No value means "not a modifier", which lets parse_keys() try the name
// as a key next.
std::optional<std::uint8_t> modifier_named(const std::string& name) {
    using namespace platform;
    if (name == "ctrl" || name == "control")
        return mod_control;
    if (name == "alt" || name == "option")
        return mod_alt;
    if (name == "shift")
        return mod_shift;
    if (name == "super" || name == "command" || name == "cmd" || name == "meta")
        return mod_super;
    // The either-or spellings all mean Control here, never Super.
    if (name == "commandorcontrol" || name == "commandorctrl" || name == "cmdorctrl" || name == "cmdorcontrol")
        return mod_control;
    return std::nullopt;
}

// X keysyms of the named keys.
std::optional<std::uint32_t> key_named(const std::string& name) {
    // Printable characters are their own keysym, so "k" gives 0x6b. A plus sign can't be written
    // as a key, because parse_keys() splits on it.
    if (name.size() == 1) {
        unsigned char c = static_cast<unsigned char>(name[0]);
        if (std::isalnum(c))
            return c;  // already lower case
        if (std::string_view(",.-=/;'`[]\\").find(static_cast<char>(c)) != std::string_view::npos)
            return c;
        return std::nullopt;
    }
    if (name.size() == 4 && name.starts_with("key") && std::islower(static_cast<unsigned char>(name[3])))
        return static_cast<unsigned char>(name[3]);
    if (name.size() == 6 && name.starts_with("digit") && std::isdigit(static_cast<unsigned char>(name[5])))
        return static_cast<unsigned char>(name[5]);
    // F1 to F24 are consecutive keysyms from 0xffbe: "f5" gives 0xffbe + 4 = 0xffc2. "f0", "f05"
    // and "f25" match the pattern but are refused below. A lone "f" was already taken as a letter
    // above.
    if (name.size() >= 2 && name[0] == 'f' && name.find_first_not_of("0123456789", 1) == std::string::npos &&
        name.size() <= 3) {
        int n = std::atoi(name.c_str() + 1);
        if (n >= 1 && n <= 24 && name[1] != '0')
            return 0xffbe + static_cast<std::uint32_t>(n - 1);
        return std::nullopt;
    }
    static const std::map<std::string, std::uint32_t, std::less<>> named{
        {"space", 0x20},        {"left", 0xff51},     {"arrowleft", 0xff51},  {"up", 0xff52},
        {"arrowup", 0xff52},    {"right", 0xff53},    {"arrowright", 0xff53}, {"down", 0xff54},
        {"arrowdown", 0xff54},  {"escape", 0xff1b},   {"esc", 0xff1b},        {"enter", 0xff0d},
        {"return", 0xff0d},     {"tab", 0xff09},      {"backspace", 0xff08},  {"delete", 0xffff},
        {"del", 0xffff},        {"insert", 0xff63},   {"home", 0xff50},       {"end", 0xff57},
        {"pageup", 0xff55},     {"pagedown", 0xff56}, {"minus", 0x2d},        {"equal", 0x3d},
        {"comma", 0x2c},        {"period", 0x2e},     {"slash", 0x2f},        {"backslash", 0x5c},
        {"semicolon", 0x3b},    {"quote", 0x27},      {"backquote", 0x60},    {"bracketleft", 0x5b},
        {"bracketright", 0x5d},
    };
    if (auto it = named.find(name); it != named.end())
        return it->second;
    return std::nullopt;
}

// The X keysym names of the keys key_named() reads, where the name is not the character itself.
std::string keysym_name(std::uint32_t key) {
    // The reverse of the F-key arithmetic in key_named(): 0xffc2 - 0xffbe + 1 gives "F5".
    if (key >= 0xffbe && key <= 0xffbe + 23)
        return "F" + std::to_string(key - 0xffbe + 1);
    static const std::map<std::uint32_t, std::string_view> names{
        {0x20, "space"},        {0x27, "apostrophe"}, {0x2c, "comma"},       {0x2d, "minus"},       {0x2e, "period"},
        {0x2f, "slash"},        {0x3b, "semicolon"},  {0x3d, "equal"},       {0x5b, "bracketleft"}, {0x5c, "backslash"},
        {0x5d, "bracketright"}, {0x60, "grave"},      {0xff08, "BackSpace"}, {0xff09, "Tab"},       {0xff0d, "Return"},
        {0xff1b, "Escape"},     {0xff50, "Home"},     {0xff51, "Left"},      {0xff52, "Up"},        {0xff53, "Right"},
        {0xff54, "Down"},       {0xff55, "Prior"},    {0xff56, "Next"},      {0xff57, "End"},       {0xff63, "Insert"},
        {0xffff, "Delete"},
    };
    if (auto it = names.find(key); it != names.end())
        return std::string(it->second);
    // Only letters and digits get here from key_named(), as its punctuation and its other named
    // keys are in the map. A new key above 0xff needs a row there, or this cast would cut it to
    // one byte.
    return std::string(1, static_cast<char>(key));
}

Json desktop_json(const StatusSnapshot& snapshot) {
    if (!snapshot.desktop)
        return nullptr;
    // Indexed by the enumerator's value, so the order here must follow that of Desktop.
    static constexpr std::array<std::string_view, 4> names{"sway", "gnome", "kde", "other"};
    Json out = Json::object();
    out["desktop"] = std::string(names[static_cast<std::size_t>(*snapshot.desktop)]);
    out["lines"] = Json::array();
    if (snapshot.desktop == Desktop::sway)
        for (const auto& line : sway_config_lines(snapshot.combinations, snapshot.command))
            out["lines"].push_back(line);
    // "added" is left out, rather than sent as false, where the program can't write the desktop's
    // bindings.
    if (snapshot.desktop_bindings_added)
        out["added"] = *snapshot.desktop_bindings_added;
    return out;
}

Json status_entry(const ActionStatus& s) {
    Json entry = Json::object();
    entry["id"] = s.id;
    entry["status"] = std::string(status_word(s.status));
    if (s.typed)
        entry["typed"] = *s.typed;
    if (s.trigger)
        entry["trigger"] = *s.trigger;
    return entry;
}

Json portal_json(Portal portal) {
    switch (portal) {
        case Portal::Active:
            return "active";
        case Portal::Pending:
            return "pending";
        case Portal::None:
            break;
    }
    return nullptr;
}

// These two texts are what change_desktop_bindings() returns to its caller; the desktop's own
// error text goes to the log instead.
constexpr std::string_view not_writable = i18n::mark_key("Pimu can't add key bindings to this desktop's settings.");
constexpr std::string_view not_written =
    i18n::mark_key("Your desktop's keyboard settings could not be changed (the log says why).");

// The desktop's own key bindings where this program may add its own to them: GNOME's on Wayland.
std::shared_ptr<platform::DesktopKeyBindings> writable_desktop_bindings(const App& app) {
    // Null also when no DesktopKeyBindings is managed, so callers need to test only the pointer.
    return platform::wayland_desktop() == Desktop::gnome ? app.state<platform::DesktopKeyBindings>() : nullptr;
}

std::expected<void, std::string> write_desktop_bindings(
    platform::DesktopKeyBindings& desktop, const std::vector<std::pair<std::string, Hotkey>>& combinations) {
    auto written = desktop.replace(gnome_key_bindings(combinations, command_text()));
    if (written)
        append_log(fmt::format("shortcuts: {} key bindings in GNOME's keyboard settings", combinations.size()));
    else
        append_log("shortcuts: GNOME's key bindings not written: " + written.error());
    return written;
}

// The caller holds g_apply_mutex. The ids are cleared even when the facility reports a failure, so
// a press that still arrives finds no action.
void unregister_all_locked(const App& app) {
    if (auto facility = app.state<platform::GlobalShortcuts>()) {
        if (auto r = facility->unregister_all(); !r)
            append_log("shortcuts: unregister failed: " + r.error());
    }
    if (auto registry = app.state<Registry>())
        registry->clear_ids();
}

}  // namespace

const Action* find_action(std::string_view id) {
    for (const auto& a : actions)
        if (a.id == id)
            return &a;
    return nullptr;
}

// These words reach the page as each action's "status", so changing one changes what the page has
// to recognise.
std::string_view status_word(Status status) {
    switch (status) {
        case Status::Active:
            return "active";
        case Status::Off:
            return "off";
        case Status::InUse:
            return "inUse";
        case Status::Duplicate:
            return "duplicate";
        case Status::Invalid:
            return "invalid";
        case Status::TypesCharacter:
            return "typesCharacter";
        case Status::Unsupported:
            return "unsupported";
        case Status::NotPorted:
            return "notPorted";
        case Status::Pending:
            return "pending";
        case Status::Refused:
            return "refused";
    }
    return "off";
}

// The map is replaced whole under its lock: a reader on another thread sees the old set or the new
// one, never a mixture.
void Registry::replace_ids(std::map<std::uint32_t, std::string> ids) {
    std::lock_guard lock(m_ids_mutex);
    m_ids = std::move(ids);
}

void Registry::clear_ids() {
    std::lock_guard lock(m_ids_mutex);
    m_ids.clear();
}

// Returns a copy of the id, which stays valid when a later apply() replaces the map.
std::optional<std::string> Registry::action_for(std::uint32_t hotkey_id) const {
    std::lock_guard lock(m_ids_mutex);
    auto it = m_ids.find(hotkey_id);
    return it == m_ids.end() ? std::nullopt : std::optional<std::string>(it->second);
}

std::map<std::uint32_t, std::string> Registry::ids() const {
    std::lock_guard lock(m_ids_mutex);
    return m_ids;
}

void Registry::replace_statuses(std::vector<ActionStatus> statuses) {
    std::lock_guard lock(m_statuses_mutex);
    m_statuses = std::move(statuses);
}

std::vector<ActionStatus> Registry::statuses() const {
    std::lock_guard lock(m_statuses_mutex);
    return m_statuses;
}

void Registry::set_portal(Portal portal) {
    std::lock_guard lock(m_portal_mutex);
    m_portal = portal;
}

Portal Registry::portal() const {
    std::lock_guard lock(m_portal_mutex);
    return m_portal;
}

void Registry::replace_combinations(std::vector<std::pair<std::string, Hotkey>> combinations) {
    std::lock_guard lock(m_combinations_mutex);
    m_combinations = std::move(combinations);
}

std::vector<std::pair<std::string, Hotkey>> Registry::combinations() const {
    std::lock_guard lock(m_combinations_mutex);
    return m_combinations;
}

void Registry::replace_triggers(std::map<std::string, std::string> triggers) {
    std::lock_guard lock(m_triggers_mutex);
    m_triggers = std::move(triggers);
}

std::map<std::string, std::string> Registry::triggers() const {
    std::lock_guard lock(m_triggers_mutex);
    return m_triggers;
}

// Modifiers come out in a fixed order, whatever order the user typed. Shift+Ctrl+F5 becomes
// "Ctrl+Shift+F5" for sway and "<Control><Shift>F5" for GNOME.
std::string desktop_keys(Hotkey hotkey, BindingSyntax syntax) {
    using namespace platform;
    const bool sway = syntax == BindingSyntax::sway;
    std::string out;
    auto add = [&](std::uint8_t bit, std::string_view sway_name, std::string_view gnome_name) {
        if (hotkey.modifiers & bit)
            out += sway ? std::string(sway_name) + "+" : "<" + std::string(gnome_name) + ">";
    };
    add(mod_super, "Mod4", "Super");
    add(mod_control, "Ctrl", "Control");
    add(mod_alt, "Alt", "Alt");
    add(mod_shift, "Shift", "Shift");
    return out + keysym_name(hotkey.key);
}

std::vector<std::string> sway_config_lines(const std::vector<std::pair<std::string, Hotkey>>& combinations,
                                           std::string_view command) {
    std::vector<std::string> lines;
    // With the command "/usr/bin/pimu --shortcut", Ctrl+Alt+K for wardrobeToggle gives "bindsym
    // Ctrl+Alt+k exec /usr/bin/pimu --shortcut wardrobeToggle".
    for (const auto& [id, hotkey] : combinations)
        lines.push_back("bindsym " + desktop_keys(hotkey, BindingSyntax::sway) + " exec " + std::string(command) + " " +
                        id);
    return lines;
}

std::vector<platform::DesktopKeyBinding> gnome_key_bindings(
    const std::vector<std::pair<std::string, Hotkey>>& combinations, std::string_view command) {
    std::vector<platform::DesktopKeyBinding> bindings;
    // The action id serves three times: as the binding's id, in its visible name and as the last
    // argument of the command it runs.
    for (const auto& [id, hotkey] : combinations)
        bindings.push_back({.id = id,
                            .name = "Pimu " + id,
                            .keys = desktop_keys(hotkey, BindingSyntax::gnome),
                            .command = std::string(command) + " " + id});
    return bindings;
}

namespace {

// Runs `change` on the desktop's key bindings between two applies, then tells every window.
std::expected<void, std::string> change_desktop_bindings(
    const App& app, const std::function<std::expected<void, std::string>(platform::DesktopKeyBindings&)>& change) {
    auto desktop = writable_desktop_bindings(app);
    if (!desktop)
        return std::unexpected(std::string(not_writable));
    std::expected<void, std::string> changed;
    {
        // The lock covers only the change itself. The status goes out after its release, and
        // before the result is checked, so windows are told the current state after a failure as
        // well.
        std::lock_guard serial(g_apply_mutex);
        changed = change(*desktop);
    }
    (void)events::emit_all(app.shell(), "shortcuts-status", status_json(status_snapshot(app)));
    if (!changed)
        return std::unexpected(std::string(not_written));
    return {};
}

}  // namespace

std::expected<void, std::string> add_desktop_bindings(const App& app) {
    return change_desktop_bindings(app, [&](platform::DesktopKeyBindings& desktop) {
        // Read inside the callback, hence under g_apply_mutex, so the combinations come from a
        // finished apply() and not from one halfway through. Without a Registry an empty list is
        // written.
        auto registry = app.state<Registry>();
        return write_desktop_bindings(
            desktop, registry ? registry->combinations() : std::vector<std::pair<std::string, Hotkey>>{});
    });
}

std::expected<void, std::string> remove_desktop_bindings(const App& app) {
    return change_desktop_bindings(app, [](platform::DesktopKeyBindings& desktop) {
        auto removed = desktop.remove();
        append_log(removed ? std::string("shortcuts: key bindings removed from GNOME's keyboard settings")
                           : "shortcuts: GNOME's key bindings not removed: " + removed.error());
        return removed;
    });
}

// Splits at each plus sign and takes every part as a modifier first, then as a key. "Ctrl+Alt+K"
// sets the control and alt bits, then the key 0x6b. A repeated modifier changes nothing, since the
// bits are or-ed together.
std::expected<Hotkey, std::string> parse_keys(std::string_view text) {
    Hotkey hotkey;
    bool have_key = false;
    std::string_view rest = text;
    for (;;) {
        auto plus = rest.find('+');
        // On the last round plus is npos, and substr() then takes all that is left.
        std::string_view token = text::trim_ascii(rest.substr(0, plus));
        if (token.empty())
            return std::unexpected("empty part in \"" + std::string(text) + "\"");
        // Refuses any part after the key, modifiers included: "K+Ctrl" fails here.
        if (have_key)
            return std::unexpected("the key must come last in \"" + std::string(text) + "\"");
        auto name = text::ascii_lower(token);
        if (auto m = modifier_named(name)) {
            hotkey.modifiers |= *m;
        } else if (auto k = key_named(name)) {
            hotkey.key = *k;
            have_key = true;
        } else {
            return std::unexpected("unknown key name \"" + std::string(token) + "\"");
        }
        if (plus == std::string_view::npos)
            break;
        // A trailing plus leaves rest empty, so "Ctrl+" is refused as an empty part on the next
        // round.
        rest.remove_prefix(plus + 1);
    }
    // Reached by text made of modifiers alone, such as "Ctrl+Shift".
    if (!have_key)
        return std::unexpected("no key in \"" + std::string(text) + "\"");
    return hotkey;
}

// Both handlers are set before the facility becomes a managed state, so whoever finds it there
// finds it connected.
void install(const App& app, std::shared_ptr<platform::GlobalShortcuts> facility) {
    facility->set_handler([app](Hotkey hotkey, platform::KeyState state) {
        // Posted to the main loop so that on_hotkey() runs there, whichever thread the facility
        // reports the key on.
        app.shell().post_main([app, hotkey, state] { on_hotkey(app, hotkey, state); });
    });
    facility->set_triggers_handler([app](std::map<std::string, std::string> triggers) {
        if (auto registry = app.state<Registry>())
            registry->replace_triggers(std::move(triggers));
        (void)events::emit_all(app.shell(), "shortcuts-status", status_json(status_snapshot(app)));
    });
    app.states().manage<platform::GlobalShortcuts>(std::move(facility));
}

void apply(const App& app, const Bindings& bindings) {
    {
        std::lock_guard serial(g_apply_mutex);
        // The old registrations go first, so the passes below start from an empty id map and
        // nothing from the previous bindings lingers.
        unregister_all_locked(app);

        // First pass: what each binding asks for, and which combinations would be registered.
        std::vector<ActionStatus> statuses;
        // Gets one entry per action, as statuses does, so index i means the same action in both
        // and in the actions table.
        std::vector<std::optional<Hotkey>> to_register;
        std::set<std::uint32_t> seen;
        for (const auto& action : actions) {
            // The table's defaults hold only until the user has an entry for the action; that
            // entry then replaces both the keys and the enabled flag.
            Binding binding{std::string(action.default_keys), action.enabled_by_default};
            if (auto it = bindings.find(std::string(action.id)); it != bindings.end())
                binding = it->second;
            // The order of the checks matters. Actions that are unsupported, off or invalid never
            // reach the seen set, so they don't claim a combination that a later action could use.
            ActionStatus status{.id = std::string(action.id)};
            std::optional<Hotkey> wanted;
            if (!action.supported) {
                status.status = Status::NotPorted;
            } else if (!binding.enabled || text::trim_ascii(binding.keys).empty()) {
                status.status = Status::Off;
            } else if (auto hotkey = parse_keys(binding.keys); !hotkey) {
                // Escape is refused with any modifiers, and Shift alone is not enough: "Shift+A"
                // is invalid while "Ctrl+Shift+A" passes.
                status.status = Status::Invalid;
            } else if (hotkey->key == 0xff1b ||
                       (hotkey->modifiers & (platform::mod_control | platform::mod_alt | platform::mod_super)) == 0) {
                status.status = Status::Invalid;
            } else if (!seen.insert(hotkey->id()).second) {
                // The insert in the condition is what claims the combination. If two actions ask
                // for Ctrl+Alt+K, the earlier one in the table gets it and the later one is a
                // duplicate.
                status.status = Status::Duplicate;
            } else {
                wanted = *hotkey;
            }
            statuses.push_back(std::move(status));
            to_register.push_back(wanted);
        }

        // Second pass: register, one combination at a time, in table order.
        auto facility = app.state<platform::GlobalShortcuts>();
        std::map<std::uint32_t, std::string> ids;
        std::vector<std::pair<std::string, Hotkey>> combinations;
        // Collected apart from the registering below, so the desktop's own bindings can still
        // offer combinations that the facility refuses, or that have no facility at all.
        for (std::size_t i = 0; i < actions.size(); ++i)
            if (to_register[i])
                combinations.emplace_back(actions[i].id, *to_register[i]);
        for (std::size_t i = 0; i < actions.size(); ++i) {
            if (!to_register[i])
                continue;
            if (!facility) {
                statuses[i].status = Status::Unsupported;
            } else if (auto r = facility->register_action(*to_register[i], actions[i].id); r) {
                statuses[i].status = Status::Active;
                ids.emplace(to_register[i]->id(), std::string(actions[i].id));
            } else {
                // Whatever the cause, a failed registration shows as "inUse" on the page; the
                // error itself is only in the log.
                append_log("shortcuts: " + std::string(actions[i].id) + " not registered: " + r.error());
                statuses[i].status = Status::InUse;
            }
        }

        // Bindings the user added to the desktop's follow their changes; none are added unasked.
        if (auto desktop = writable_desktop_bindings(app); desktop && desktop->added().value_or(false))
            (void)write_desktop_bindings(*desktop, combinations);
        // The results are moved into the Registry here, so anything that reads statuses or
        // combinations has to run before this point.
        if (auto registry = app.state<Registry>()) {
            registry->replace_ids(std::move(ids));
            registry->replace_statuses(std::move(statuses));
            registry->set_portal(facility && facility->through_portal() ? Portal::Active : Portal::None);
            registry->replace_combinations(std::move(combinations));
        }
    }
    (void)events::emit_all(app.shell(), "shortcuts-status", status_json(status_snapshot(app)));
}

// Statuses and combinations stay as the last apply() left them, and no event is sent.
void unregister_all(const App& app) {
    std::lock_guard serial(g_apply_mutex);
    unregister_all_locked(app);
}

void on_hotkey(const App& app, Hotkey hotkey, platform::KeyState state) {
    // Only the press counts; acting on the release too would run the action twice.
    if (state != platform::KeyState::Pressed)
        return;
    // Checked ahead of the Registry, so the stop key needs no id there. It returns even when no
    // stop function is set, and the key is never passed on as a shortcut.
    if (hotkey == agent_stop_hotkey) {
        if (auto agent = app.state<AgentStop>(); agent && agent->stop)
            agent->stop(app);
        return;
    }
    auto registry = app.state<Registry>();
    if (!registry)
        return;
    if (auto id = registry->action_for(hotkey.id()))
        run_shortcut_action(app, *id);
}

void run_shortcut_action(const App& app, std::string_view id) {
    append_log("shortcut " + std::string(id));
    // This action has an event of its own, without a payload. For the others the island gets one
    // "shortcut" event with the id as its text.
    if (id == "wardrobeToggle")
        (void)events::emit_to(app.shell(), "island", "open-wardrobe", Json());
    else
        island::emit_to_island(app.shell(), "shortcut", std::string(id));
}

// Gathers copies from the Registry and the desktop, so status_json() can build its answer from the
// snapshot alone.
StatusSnapshot status_snapshot(const App& app) {
    StatusSnapshot snapshot;
    if (auto registry = app.state<Registry>()) {
        snapshot.actions = registry->statuses();
        snapshot.portal = registry->portal();
        snapshot.combinations = registry->combinations();
        // The desktop's own keys stand beside each action it holds; none where it gave none.
        auto triggers = registry->triggers();
        for (auto& action : snapshot.actions)
            if (auto it = triggers.find(action.id);
                action.status == Status::Active && it != triggers.end() && !it->second.empty())
                action.trigger = it->second;
    }
    snapshot.command = command_text();
    // Keys reach this program only while one of its windows has them; the desktop's own key
    // bindings can run the actions instead.
    snapshot.desktop = platform::wayland_desktop();
    // With an active portal the keys arrive through it, so a Wayland desktop is not reported as
    // blocked.
    if (snapshot.desktop && snapshot.portal == Portal::None)
        snapshot.blocked = "wayland";
    // Stays unset where the bindings aren't writable; a state that can't be read counts as not
    // added.
    if (auto desktop = writable_desktop_bindings(app))
        snapshot.desktop_bindings_added = desktop->added().value_or(false);
    return snapshot;
}

Json status_json(const StatusSnapshot& snapshot) {
    Json out = Json::object();
    out["actions"] = Json::array();
    for (const auto& s : snapshot.actions)
        out["actions"].push_back(status_entry(s));
    // "blocked", "portal" and "desktopKeys" are always present and null when there is nothing to
    // say, unlike the optional fields of an action's entry, which are left out.
    out["blocked"] = snapshot.blocked ? Json(*snapshot.blocked) : Json(nullptr);
    out["command"] = snapshot.command;
    out["portal"] = portal_json(snapshot.portal);
    out["desktopKeys"] = desktop_json(snapshot);
    return out;
}

std::string command_text() {
    std::string path;
    // Inside an AppImage, /proc/self/exe points into a mount that goes away when the program
    // exits; APPIMAGE holds the lasting path of the image file.
    if (const char* appimage = std::getenv("APPIMAGE"); appimage && *appimage) {
        path = appimage;
    } else {
        char buf[4096];
        // readlink() adds no terminator and cuts long paths silently. A result that fills the
        // buffer may be cut, so it falls back to the bare name "pimu", as an error does.
        ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
        path =
            n > 0 && static_cast<std::size_t>(n) < sizeof buf ? std::string(buf, static_cast<std::size_t>(n)) : "pimu";
    }
    // The quotes keep a path with spaces in one piece: "/opt/my apps/pimu" is quoted, and
    // --shortcut follows outside the quotes.
    if (path.find(' ') != std::string::npos)
        path = "\"" + path + "\"";
    // Ends at the option; callers append a space and the action's id.
    return path + " --shortcut";
}

}  // namespace pimu::shortcuts
