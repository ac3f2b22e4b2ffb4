/*
 * Wraps an inner shortcut facility so that chosen combinations are also bound inside the running
 * sway. Registering tries the inner facility first and then sway; for a combination that has a
 * binding, either one is enough for success. The ids bound in sway are kept in one set behind a
 * mutex, and unregistering takes an id out of that set before it sends the unbind, so a
 * combination that was not bound here is not unbound either. Before a binding is made, sway's
 * configuration text is searched for the combination, with both names reduced to the same parsed
 * form.
 */
#include "platform/linux/sway_bindings.hpp"

#include <mutex>
#include <set>
#include <sstream>

#include <xkbcommon/xkbcommon.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/linux/sway_ipc.hpp"

namespace pimu::platform::sway {

namespace {

using Done = std::expected<void, std::string>;

// The modifiers of a sway combination's name ("Ctrl+Mod1+Escape"), and its key, lower-cased.
struct Parsed {
    std::uint8_t modifiers = 0;
    std::string key;
    bool operator==(const Parsed&) const = default;
};

// Each part before a '+' sets a modifier bit and what is left is the key: "Ctrl+Mod1+Escape" gives
// mod_control | mod_alt and "escape".
Parsed parse(std::string_view name) {
    Parsed parsed;
    std::string lower = text::ascii_lower(name);
    // A view into `lower`, which therefore has to stay alive and unchanged until the key is copied
    // out below.
    std::string_view rest = lower;
    for (std::size_t at; (at = rest.find('+')) != std::string_view::npos; rest.remove_prefix(at + 1)) {
        auto mod = rest.substr(0, at);
        if (mod == "ctrl" || mod == "control")
            parsed.modifiers |= mod_control;
        else if (mod == "mod1" || mod == "alt")
            parsed.modifiers |= mod_alt;
        else if (mod == "shift")
            parsed.modifiers |= mod_shift;
        else if (mod == "mod4" || mod == "super" || mod == "logo")
            parsed.modifiers |= mod_super;
    }
    parsed.key = rest;
    return parsed;
}

class Bound final : public GlobalShortcuts {
public:
    Bound(std::shared_ptr<GlobalShortcuts> inner, std::vector<Binding> bindings)
        : m_inner(std::move(inner)), m_bindings(std::move(bindings)) {}

    void set_handler(HotkeyHandler handler) override {
        if (m_inner)
            m_inner->set_handler(std::move(handler));
    }
    Done register_hotkey(Hotkey hotkey) override {
        // The grab's result is held back rather than returned at once, because sway may still take
        // the combination when the grab failed or there is no inner facility.
        Done grabbed = m_inner ? m_inner->register_hotkey(hotkey) : Done(std::unexpected("no X server"));
        const Binding* binding = find(hotkey);
        if (!binding)
            return grabbed;
        // A refusal by sway is only logged; the caller then gets the grab's own result.
        if (auto bound = bind(*binding); !bound) {
            append_log("shortcuts: " + combination_name(hotkey) + " not bound in sway: " + bound.error());
            return grabbed;
        }
        // Bound in sway, so this succeeds even where `grabbed` holds an error such as "no X
        // server".
        return {};
    }
    Done unregister_hotkey(Hotkey hotkey) override {
        Done released = m_inner ? m_inner->unregister_hotkey(hotkey) : Done{};
        // Erasing the id decides who unbinds: of two calls for the same combination only one finds
        // it, so one unbindsym is sent. Its outcome does not change the result.
        if (take_bound(hotkey))
            (void)command("unbindsym " + combination_name(hotkey));
        return released;
    }
    Done unregister_all() override {
        std::set<std::uint32_t> all;
        {
            // The set is emptied under the lock and the commands run after it is released, since
            // each waits for a swaymsg process.
            std::lock_guard lock(m_mutex);
            all.swap(m_bound);
        }
        // The set holds bare ids, so the names to unbind are rebuilt from the bindings, where each
        // of those ids came from.
        for (const auto& b : m_bindings)
            if (all.contains(b.hotkey.id()))
                (void)command("unbindsym " + combination_name(b.hotkey));
        return m_inner ? m_inner->unregister_all() : Done{};
    }
    bool is_registered(Hotkey hotkey) override {
        {
            std::lock_guard lock(m_mutex);
            if (m_bound.contains(hotkey.id()))
                return true;
        }
        return m_inner && m_inner->is_registered(hotkey);
    }

private:
    const Binding* find(Hotkey hotkey) const {
        for (const auto& b : m_bindings)
            if (b.hotkey == hotkey)
                return &b;
        return nullptr;
    }

    // Each check comes before the step that depends on it, and a configuration that can't be read
    // stops the binding, since the user's own choice would then be unknown.
    Done bind(const Binding& binding) {
        if (!reachable())
            return std::unexpected("sway can't be reached");
        // The user's own binding of the combination stays theirs.
        auto text = config();
        if (!text)
            return std::unexpected(text.error());
        if (config_binds(*text, binding.hotkey))
            return std::unexpected("the configuration binds it already");
        // With --no-repeat a held combination runs the command once, not at the keyboard's repeat
        // rate.
        if (auto done = command("bindsym --no-repeat " + combination_name(binding.hotkey) + " exec " + binding.command);
            !done)
            return done;
        // Recorded only after sway has accepted the binding, so a refused one is neither reported
        // as registered nor unbound later.
        std::lock_guard lock(m_mutex);
        m_bound.insert(binding.hotkey.id());
        return {};
    }

    bool take_bound(Hotkey hotkey) {
        std::lock_guard lock(m_mutex);
        return m_bound.erase(hotkey.id()) > 0;
    }

    std::shared_ptr<GlobalShortcuts> m_inner;
    // Never changed after construction, so find() can return pointers into it without the lock.
    const std::vector<Binding> m_bindings;
    std::mutex m_mutex;
    std::set<std::uint32_t> m_bound;  // ids bound in sway now
};

}  // namespace

// The modifiers come in a fixed order, so binding and unbinding the same hotkey produce the same
// text.
std::string combination_name(Hotkey hotkey) {
    std::string name;
    if (hotkey.modifiers & mod_super)
        name += "Mod4+";
    if (hotkey.modifiers & mod_control)
        name += "Ctrl+";
    if (hotkey.modifiers & mod_alt)
        name += "Mod1+";
    if (hotkey.modifiers & mod_shift)
        name += "Shift+";
    char key[64];
    if (xkb_keysym_get_name(hotkey.key, key, sizeof key) < 0)
        return name + "NoSymbol";
    return name + key;
}

bool config_binds(std::string_view config, Hotkey hotkey) {
    // The wanted name goes through parse() too, so both sides are compared in the same lower-cased
    // form.
    const Parsed wanted = parse(combination_name(hotkey));
    std::istringstream lines{std::string(config)};
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string word;
        // The first word must be exactly "bindsym", which passes over blank lines and commented
        // ones such as "# bindsym ...".
        if (!(words >> word) || word != "bindsym")
            continue;
        // Options ("--no-repeat", "--to-code") come before the combination.
        while (words >> word && word.starts_with("--")) {
        }
        // Order and spelling of the modifiers drop out here: "Alt+Control+Escape" equals
        // "Ctrl+Mod1+Escape".
        if (parse(word) == wanted)
            return true;
    }
    return false;
}

std::shared_ptr<GlobalShortcuts> with_bindings(std::shared_ptr<GlobalShortcuts> inner, std::vector<Binding> bindings) {
    return std::make_shared<Bound>(std::move(inner), std::move(bindings));
}

}  // namespace pimu::platform::sway
