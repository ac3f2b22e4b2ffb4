#include "pages/shortcuts.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>

#include "core/log.hpp"
#include "core/text.hpp"
#include "pages/events.hpp"
#include "platform/shell.hpp"

namespace pimu::shortcuts {

namespace {

std::mutex g_apply_mutex;  // one apply() or unregister_all() at a time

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
    if (name == "commandorcontrol" || name == "commandorctrl" || name == "cmdorctrl" || name == "cmdorcontrol")
        return mod_control;
    return std::nullopt;
}

// X keysyms of the named keys.
std::optional<std::uint32_t> key_named(const std::string& name) {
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

void Registry::replace_ids(std::map<std::uint32_t, std::string> ids) {
    std::lock_guard lock(m_ids_mutex);
    m_ids = std::move(ids);
}

void Registry::clear_ids() {
    std::lock_guard lock(m_ids_mutex);
    m_ids.clear();
}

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

std::expected<Hotkey, std::string> parse_keys(std::string_view text) {
    Hotkey hotkey;
    bool have_key = false;
    std::string_view rest = text;
    for (;;) {
        auto plus = rest.find('+');
        std::string_view token = text::trim_ascii(rest.substr(0, plus));
        if (token.empty())
            return std::unexpected("empty part in \"" + std::string(text) + "\"");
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
        rest.remove_prefix(plus + 1);
    }
    if (!have_key)
        return std::unexpected("no key in \"" + std::string(text) + "\"");
    return hotkey;
}

void install(const App& app, std::shared_ptr<platform::GlobalShortcuts> facility) {
    facility->set_handler([app](Hotkey hotkey, platform::KeyState state) {
        app.shell().post_main([app, hotkey, state] { on_hotkey(app, hotkey, state); });
    });
    app.states().manage<platform::GlobalShortcuts>(std::move(facility));
}

void apply(const App& app, const Bindings& bindings) {
    {
        std::lock_guard serial(g_apply_mutex);
        unregister_all_locked(app);

        // First pass: what each binding asks for, and which combinations would be registered.
        std::vector<ActionStatus> statuses;
        std::vector<std::optional<Hotkey>> to_register;
        std::set<std::uint32_t> seen;
        for (const auto& action : actions) {
            Binding binding{std::string(action.default_keys), action.enabled_by_default};
            if (auto it = bindings.find(std::string(action.id)); it != bindings.end())
                binding = it->second;
            ActionStatus status{.id = std::string(action.id)};
            std::optional<Hotkey> wanted;
            if (!action.supported) {
                status.status = Status::NotPorted;
            } else if (!binding.enabled || text::trim_ascii(binding.keys).empty()) {
                status.status = Status::Off;
            } else if (auto hotkey = parse_keys(binding.keys); !hotkey) {
                status.status = Status::Invalid;
            } else if (hotkey->key == 0xff1b ||
                       (hotkey->modifiers & (platform::mod_control | platform::mod_alt | platform::mod_super)) == 0) {
                status.status = Status::Invalid;
            } else if (!seen.insert(hotkey->id()).second) {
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
        for (std::size_t i = 0; i < actions.size(); ++i) {
            if (!to_register[i])
                continue;
            if (!facility) {
                statuses[i].status = Status::Unsupported;
            } else if (auto r = facility->register_hotkey(*to_register[i]); r) {
                statuses[i].status = Status::Active;
                ids.emplace(to_register[i]->id(), std::string(actions[i].id));
            } else {
                append_log("shortcuts: " + std::string(actions[i].id) + " not registered: " + r.error());
                statuses[i].status = Status::InUse;
            }
        }

        if (auto registry = app.state<Registry>()) {
            registry->replace_ids(std::move(ids));
            registry->replace_statuses(std::move(statuses));
            registry->set_portal(Portal::None);
        }
    }
    (void)events::emit_all(app.shell(), "shortcuts-status", status_json(status_snapshot(app)));
}

void unregister_all(const App& app) {
    std::lock_guard serial(g_apply_mutex);
    unregister_all_locked(app);
}

void on_hotkey(const App& app, Hotkey hotkey, platform::KeyState state) {
    if (state != platform::KeyState::Pressed)
        return;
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
    if (id == "wardrobeToggle")
        (void)events::emit_to(app.shell(), "island", "open-wardrobe", Json());
    else
        island::emit_to_island(app.shell(), "shortcut", std::string(id));
}

StatusSnapshot status_snapshot(const App& app) {
    StatusSnapshot snapshot;
    if (auto registry = app.state<Registry>()) {
        snapshot.actions = registry->statuses();
        snapshot.portal = registry->portal();
    }
    snapshot.command = command_text();
    return snapshot;
}

Json status_json(const StatusSnapshot& snapshot) {
    Json out = Json::object();
    out["actions"] = Json::array();
    for (const auto& s : snapshot.actions)
        out["actions"].push_back(status_entry(s));
    out["blocked"] = snapshot.blocked ? Json(*snapshot.blocked) : Json(nullptr);
    out["command"] = snapshot.command;
    out["portal"] = portal_json(snapshot.portal);
    return out;
}

std::string command_text() {
    std::string path;
    if (const char* appimage = std::getenv("APPIMAGE"); appimage && *appimage) {
        path = appimage;
    } else {
        char buf[4096];
        ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
        path =
            n > 0 && static_cast<std::size_t>(n) < sizeof buf ? std::string(buf, static_cast<std::size_t>(n)) : "pimu";
    }
    if (path.find(' ') != std::string::npos)
        path = "\"" + path + "\"";
    return path + " --shortcut";
}

}  // namespace pimu::shortcuts
