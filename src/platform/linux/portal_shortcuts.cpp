/*
 * Keeps a set of wanted shortcuts and has a worker thread hand it to the desktop's portal each
 * time the set has changed and then settled. Registering only edits the set and returns at once;
 * the worker closes the old session, makes a new one and binds the whole set to it. Key presses
 * and changed keys come back as signals in the main context of the thread that made the object,
 * are looked up under the shared mutex, and reach the handlers with the mutex released.
 */
#include "platform/linux/portal_shortcuts.hpp"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <X11/Xlib.h>
#include <fmt/format.h>

#include "core/log.hpp"
#include "platform/linux/portal_request.hpp"

namespace pimu::platform::linux_desktop {

namespace {

using namespace std::chrono_literals;

constexpr const char* kGlobalShortcuts = "org.freedesktop.portal.GlobalShortcuts";
// The session's token: the desktop files the program's shortcuts under it.
constexpr const char* kSessionToken = "pimu";
// Changes that come together (every action's registration at start-up, or after the Shortcuts
// page is saved) make one session, not one each.
constexpr auto kGather = 200ms;
// Applies to each of the two requests of a binding separately, on top of the time their method
// calls take.
constexpr std::chrono::milliseconds kAnswer{25000};

// The combination as the portal's shortcut syntax writes it ("CTRL+ALT+space": modifier names, then
// the key's X keysym name); Plasma 5.27 takes them for the actions it files anew.
std::string trigger(Hotkey hotkey) {
    std::string text;
    for (auto [bit, name] : {std::pair{mod_control, "CTRL+"}, std::pair{mod_alt, "ALT+"},
                             std::pair{mod_shift, "SHIFT+"}, std::pair{mod_super, "LOGO+"}})
        if (hotkey.modifiers & bit)
            text += name;
    // Null for a key value X has no name for; the text then ends after the modifiers.
    const char* key = XKeysymToString(hotkey.key);
    return text + (key ? key : "");
}

// The shortcuts as the portal takes them: a(sa{sv}), each action with its name as description and
// the Shortcuts page's keys as the preferred ones.
GVariant* shortcut_list(const std::map<std::string, Hotkey>& wanted) {
    // Builds a new floating list on each call. The message it is put into takes it over, so the
    // two requests of a binding each need a list of their own.
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
    for (const auto& [action, hotkey] : wanted) {
        GVariantBuilder details;
        g_variant_builder_init(&details, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&details, "{sv}", "description", g_variant_new_string(action.c_str()));
        g_variant_builder_add(&details, "{sv}", "preferred_trigger", g_variant_new_string(trigger(hotkey).c_str()));
        g_variant_builder_add(&list, "(s@a{sv})", action.c_str(), g_variant_builder_end(&details));
    }
    return g_variant_builder_end(&list);
}

// The keys the desktop describes for each shortcut of a list a(sa{sv}) it reported.
std::map<std::string, std::string> triggers_in(GVariant* shortcuts) {
    std::map<std::string, std::string> out;
    GVariantIter iter;
    const char* action = nullptr;
    GVariant* details = nullptr;
    g_variant_iter_init(&iter, shortcuts);
    // The loop form releases `details` at each step and at the end, so it must not be unreferenced
    // here; leaving the loop early would make that necessary.
    while (g_variant_iter_loop(&iter, "(&s@a{sv})", &action, &details)) {
        const char* keys = nullptr;
        // A shortcut without a description stays in the map with empty keys, which tell_triggers()
        // logs as "none".
        out[action] = g_variant_lookup(details, "trigger_description", "&s", &keys) ? keys : "";
    }
    return out;
}

// Two threads meet here. The worker alone talks to the portal while it runs, and the signal
// callbacks run in the opening thread's main context; m_mutex guards the wanted set, the handlers,
// the flags and m_session_seen, which both sides or outside callers use.
class PortalShortcuts final : public GlobalShortcuts {
public:
    explicit PortalShortcuts(std::unique_ptr<SessionBus> bus) : m_bus(std::move(bus)) {
        // In the main context of the thread that opens it: the desktop's signals come there.
        for (const char* signal : {"Activated", "Deactivated"})
            m_subscriptions.push_back(g_dbus_connection_signal_subscribe(
                m_bus->connection(), kPortalName, kGlobalShortcuts, signal, kPortalPath, nullptr,
                G_DBUS_SIGNAL_FLAGS_NONE, &PortalShortcuts::on_signal, this, nullptr));
        // The user changed the keys in the desktop's settings.
        m_subscriptions.push_back(g_dbus_connection_signal_subscribe(
            m_bus->connection(), kPortalName, kGlobalShortcuts, "ShortcutsChanged", kPortalPath, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, &PortalShortcuts::on_changed, this, nullptr));
        // Started after the subscriptions stand, so no session exists before its signals can be
        // heard.
        m_worker = std::thread([this] { run(); });
    }
    ~PortalShortcuts() override {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_changed.notify_all();
        // The worker goes first: once it is joined, m_session and the bus belong to this thread
        // alone. If it is in the middle of a request, this waits until that has been answered or
        // has run out of time.
        m_worker.join();
        for (guint subscription : m_subscriptions)
            g_dbus_connection_signal_unsubscribe(m_bus->connection(), subscription);
        close_session();
    }

    void set_handler(HotkeyHandler handler) override {
        std::lock_guard lock(m_mutex);
        m_handler = std::move(handler);
    }
    void set_triggers_handler(TriggersHandler handler) override {
        std::lock_guard lock(m_mutex);
        m_triggers_handler = std::move(handler);
    }
    std::expected<void, std::string> register_hotkey(Hotkey hotkey) override {
        // A hotkey without an action gets a name made from its id, so registering the same one
        // twice leaves a single entry.
        return register_action(hotkey, fmt::format("keys{}", hotkey.id()));
    }
    // Success means only that the wish was noted. Whether the desktop bound it shows later, in the
    // log and through the triggers handler. A known action has its combination replaced.
    std::expected<void, std::string> register_action(Hotkey hotkey, std::string_view action) override {
        change([&] { m_wanted[std::string(action)] = hotkey; });
        return {};
    }
    std::expected<void, std::string> unregister_hotkey(Hotkey hotkey) override {
        // Drops every action that has this combination, as several may share one.
        change([&] { std::erase_if(m_wanted, [&](const auto& entry) { return entry.second == hotkey; }); });
        return {};
    }
    std::expected<void, std::string> unregister_all() override {
        change([&] { m_wanted.clear(); });
        return {};
    }
    // Tells whether the combination is wanted, not whether the desktop has bound it.
    bool is_registered(Hotkey hotkey) override {
        std::lock_guard lock(m_mutex);
        for (const auto& [action, wanted] : m_wanted)
            if (wanted == hotkey)
                return true;
        return false;
    }
    bool through_portal() const override { return true; }

private:
    // Every edit of the set goes through here, so that the worker sees the flag, the time and the
    // new set together. `fn` runs with the mutex held and must not lock it again.
    template <typename Fn>
    void change(Fn fn) {
        {
            std::lock_guard lock(m_mutex);
            fn();
            m_dirty = true;
            m_last_change = std::chrono::steady_clock::now();
        }
        m_changed.notify_all();
    }

    // Binds the wanted set once it has stopped changing, until the object ends.
    void run() {
        std::unique_lock lock(m_mutex);
        while (!m_stop) {
            m_changed.wait(lock, [&] { return m_stop || m_dirty; });
            if (m_stop)
                break;
            // Changes at 0, 50 and 120 ms: the first wait ends at 200, finds the last change at
            // 120, waits on until 320 and binds once. New changes do not wake this wait; the loop
            // reckons anew after it, and m_dirty, still set, lets it straight through the wait
            // above.
            if (auto quiet = m_last_change + kGather; std::chrono::steady_clock::now() < quiet) {
                m_changed.wait_until(lock, quiet, [&] { return m_stop; });
                continue;
            }
            // Cleared before the copy and the unlock, so a change made while bind() runs sets it
            // again and leads to another round.
            m_dirty = false;
            auto wanted = m_wanted;
            // bind() can block for many seconds and locks the mutex itself, so holding it here
            // would deadlock the worker and stall callers and signals.
            lock.unlock();
            bind(wanted);
            lock.lock();
        }
    }

    // Replaces the session as a whole. An empty set ends with the old session closed and none
    // made. A failure is logged and not tried again until the next change to the set.
    void bind(const std::map<std::string, Hotkey>& wanted) {
        close_session();
        if (wanted.empty())
            return;
        auto made = m_bus->request(
            kGlobalShortcuts, "CreateSession",
            [&](const std::string& token) {
                return g_variant_new(
                    "(@a{sv})", request_options(token, {{"session_handle_token", g_variant_new_string(kSessionToken)},
                                                        {"shortcuts", shortcut_list(wanted)}}));
            },
            kAnswer);
        const char* handle = nullptr;
        if (!made || made->code != 0 || !g_variant_lookup(made->results.get(), "session_handle", "&s", &handle)) {
            append_log("shortcuts: the desktop's GlobalShortcuts portal made no session" +
                       (made ? std::string() : ": " + made.error()));
            return;
        }
        // Copied, because `handle` points into the results that `made` owns.
        m_session = handle;
        {
            std::lock_guard lock(m_mutex);
            // Published before the binding, so that on_changed() accepts a key change that comes
            // while the binding is still being answered.
            m_session_seen = m_session;
        }
        auto bound = m_bus->request(
            kGlobalShortcuts, "BindShortcuts",
            [&](const std::string& token) {
                return g_variant_new("(o@a(sa{sv})s@a{sv})", m_session.c_str(), shortcut_list(wanted), "",
                                     request_options(token));
            },
            kAnswer);
        if (!bound || bound->code != 0) {
            append_log("shortcuts: the desktop did not bind the shortcuts" +
                       (bound ? std::string() : ": " + bound.error()));
            return;
        }
        // The count is of the shortcuts asked for; the keys each one got are logged by
        // tell_triggers().
        append_log(
            fmt::format("shortcuts: {} shortcuts bound through the desktop's GlobalShortcuts portal", wanted.size()));
        // The desktop answers with the keys it gave each one (Plasma: those in its settings).
        if (GVariant* shortcuts =
                bound->results ? g_variant_lookup_value(bound->results.get(), "shortcuts", G_VARIANT_TYPE("a(sa{sv})"))
                               : nullptr) {
            tell_triggers(triggers_in(shortcuts));
            g_variant_unref(shortcuts);
        }
    }

    // Runs on the worker after a binding and in the signal context after a change, so the handler
    // has to cope with both threads.
    void tell_triggers(std::map<std::string, std::string> triggers) {
        std::string said;
        for (const auto& [action, keys] : triggers)
            said += fmt::format("{}{}={}", said.empty() ? "" : ", ", action, keys.empty() ? "none" : keys);
        append_log("shortcuts: the desktop's keys: " + said);
        TriggersHandler handler;
        {
            // The handler is copied out and called without the lock, so it may itself register or
            // remove shortcuts, which locks the same mutex.
            std::lock_guard lock(m_mutex);
            handler = m_triggers_handler;
        }
        if (handler)
            handler(std::move(triggers));
    }

    static void on_changed(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* args,
                           gpointer data) {
        // g_variant_get() demands that the value matches its format, so a signal of another shape
        // is dropped first.
        if (!g_variant_is_of_type(args, G_VARIANT_TYPE("(oa(sa{sv}))")))
            return;
        auto* self = static_cast<PortalShortcuts*>(data);
        const char* session = nullptr;
        GVariant* shortcuts = nullptr;
        // `session` is borrowed from `args`, while `shortcuts` is a reference of its own, released
        // at the end whether or not the session is ours.
        g_variant_get(args, "(&o@a(sa{sv}))", &session, &shortcuts);
        // Only this program's own session; the worker may be making a new one meanwhile, whose
        // binding answer reports its keys in turn.
        bool ours;
        {
            std::lock_guard lock(self->m_mutex);
            ours = session && self->m_session_seen == session;
        }
        if (ours)
            self->tell_triggers(triggers_in(shortcuts));
        g_variant_unref(shortcuts);
    }

    // For the worker, or the destructor once the worker has ended, as m_session has no lock. The
    // name is forgotten even if the call fails, so a second close does nothing.
    void close_session() {
        if (m_session.empty())
            return;
        (void)m_bus->call(kPortalName, m_session.c_str(), "org.freedesktop.portal.Session", "Close", nullptr, nullptr);
        m_session.clear();
    }

    static void on_signal(GDBusConnection*, const char*, const char*, const char*, const char* signal, GVariant* args,
                          gpointer data) {
        auto* self = static_cast<PortalShortcuts*>(data);
        const char* action = nullptr;
        // The action's name is the signal's second value, after the session.
        g_variant_get_child(args, 1, "&s", &action);
        HotkeyHandler handler;
        std::optional<Hotkey> hotkey;
        {
            std::lock_guard lock(self->m_mutex);
            // A signal for an action no longer in the set finds no combination and reaches no
            // handler.
            if (auto it = self->m_wanted.find(action ? action : ""); it != self->m_wanted.end())
                hotkey = it->second;
            handler = self->m_handler;
        }
        // Only "Activated" and "Deactivated" are subscribed to this callback, so what is not the
        // first is a release.
        if (hotkey && handler)
            handler(*hotkey, std::string_view(signal) == "Activated" ? KeyState::Pressed : KeyState::Released);
    }

    std::unique_ptr<SessionBus> m_bus;
    std::vector<guint> m_subscriptions;
    std::string m_session;  // the worker's alone (and the destructor's, once it has ended)
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<std::string, Hotkey> m_wanted;  // by action
    HotkeyHandler m_handler;
    TriggersHandler m_triggers_handler;
    std::string m_session_seen;  // the session the desktop's changes are taken from
    bool m_dirty = false;
    bool m_stop = false;
    std::chrono::steady_clock::time_point m_last_change;
    std::thread m_worker;
};

}  // namespace

std::expected<std::shared_ptr<GlobalShortcuts>, std::string> open_portal_shortcuts() {
    auto bus = SessionBus::open();
    if (!bus)
        return std::unexpected(bus.error());
    // Reading the version is a probe: the value goes unused, but the call fails if the portal or
    // this interface is not there.
    auto version = (*bus)->call(kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
                                g_variant_new("(ss)", kGlobalShortcuts, "version"), "(v)");
    if (!version)
        return std::unexpected("the desktop's portal has no GlobalShortcuts: " + version.error());
    // The probed connection is handed on and becomes the one that carries the session and its
    // signals.
    return std::make_shared<PortalShortcuts>(std::move(*bus));
}

}  // namespace pimu::platform::linux_desktop
