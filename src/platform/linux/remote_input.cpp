#include "platform/linux/remote_input.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/linux/keysyms.hpp"
#include "platform/linux/portal_request.hpp"

namespace pimu::platform::linux_desktop {

namespace {

using Done = std::expected<void, std::string>;

constexpr const char* kNoPoint =
    "Clicking at a point of the screen isn't available on this desktop: click things by their name instead.";
constexpr int kVertical = 0;
constexpr std::uint32_t kShift = 0xffe1;

// One running session of a desktop's remote control.
class Session {
public:
    virtual ~Session() = default;
    virtual Done key(std::uint32_t keysym, bool pressed) = 0;
    // Positive steps scroll down.
    virtual Done wheel(int steps) = 0;
    // Moves the pointer by so many pixels.
    virtual Done move(double dx, double dy) = 0;
    // Whether what was sent may have gone nowhere: the service that holds the session is gone.
    virtual bool lost() { return false; }
};

Done done_or(std::expected<VariantPtr, std::string> called) {
    if (!called)
        return std::unexpected(called.error());
    return {};
}

// ---- mutter ---------------------------------------------------------------------------------

constexpr const char* kMutter = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kMutterSession = "org.gnome.Mutter.RemoteDesktop.Session";

class MutterSession final : public Session {
public:
    static std::expected<std::unique_ptr<Session>, std::string> open(SessionBus& bus) {
        auto made = bus.call(kMutter, "/org/gnome/Mutter/RemoteDesktop", kMutter, "CreateSession", nullptr, "(o)");
        if (!made)
            return std::unexpected("GNOME's remote desktop service can't be reached: " + made.error());
        const char* path = nullptr;
        g_variant_get(made->get(), "(&o)", &path);
        std::unique_ptr<MutterSession> session(new MutterSession(bus, path));
        if (auto started = bus.call(kMutter, path, kMutterSession, "Start", nullptr, nullptr); !started)
            return std::unexpected("GNOME refused the input session: " + started.error());
        session->m_started = true;
        return session;
    }
    ~MutterSession() override {
        // Ends GNOME's remote-control indicator with the session.
        if (m_started)
            (void)m_bus.call(kMutter, m_path.c_str(), kMutterSession, "Stop", nullptr, nullptr);
    }
    Done key(std::uint32_t keysym, bool pressed) override {
        return done_or(m_bus.call(kMutter, m_path.c_str(), kMutterSession, "NotifyKeyboardKeysym",
                                  g_variant_new("(ub)", keysym, pressed), nullptr));
    }
    Done wheel(int steps) override {
        return done_or(m_bus.call(kMutter, m_path.c_str(), kMutterSession, "NotifyPointerAxisDiscrete",
                                  g_variant_new("(ui)", kVertical, steps), nullptr));
    }
    Done move(double dx, double dy) override {
        return done_or(m_bus.call(kMutter, m_path.c_str(), kMutterSession, "NotifyPointerMotionRelative",
                                  g_variant_new("(dd)", dx, dy), nullptr));
    }

private:
    MutterSession(SessionBus& bus, std::string path) : m_bus(bus), m_path(std::move(path)) {}
    SessionBus& m_bus;
    std::string m_path;
    bool m_started = false;
};

// ---- the RemoteDesktop portal ----------------------------------------------------------------

constexpr const char* kRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";
constexpr std::uint32_t kKeyboardAndPointer = 1 | 2;
// The portal's KDE backend, which holds the sessions the portal hands input to.
constexpr const char* kKdeBackend = "org.freedesktop.impl.portal.desktop.kde";

// The unique name that owns `name` on the bus; empty when none does.
std::string owner_of(SessionBus& bus, const char* name) {
    auto owner = bus.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
                          g_variant_new("(s)", name), "(s)");
    if (!owner)
        return {};
    const char* unique = nullptr;
    g_variant_get(owner->get(), "(&s)", &unique);
    return unique;
}

class PortalSession final : public Session {
public:
    static std::expected<std::unique_ptr<Session>, std::string> open(SessionBus& bus,
                                                                     std::chrono::milliseconds answer) {
        constexpr std::chrono::milliseconds kAtOnce{25000};
        auto made = bus.request(
            kRemoteDesktop, "CreateSession",
            [&](const std::string& token) {
                return g_variant_new(
                    "(@a{sv})",
                    request_options(token, {{"session_handle_token", g_variant_new_string(bus.token().c_str())}}));
            },
            kAtOnce);
        const char* handle = nullptr;
        if (!made || made->code != 0 || !g_variant_lookup(made->results.get(), "session_handle", "&s", &handle))
            return std::unexpected("The desktop's remote desktop portal can't be reached" +
                                   (made ? std::string(".") : ": " + made.error()));
        std::unique_ptr<PortalSession> session(new PortalSession(bus, handle));
        auto step = [&](const char* method, GVariant* (*args)(const std::string&, const std::string&),
                        std::chrono::milliseconds limit) -> Done {
            auto answered = bus.request(
                kRemoteDesktop, method, [&](const std::string& token) { return args(session->m_path, token); }, limit);
            if (!answered)
                return std::unexpected(answered.error());
            if (answered->code != 0)
                return std::unexpected(std::string("The desktop did not allow Pimu to type and scroll."));
            return {};
        };
        auto select = [](const std::string& path, const std::string& token) {
            return g_variant_new("(o@a{sv})", path.c_str(),
                                 request_options(token, {{"types", g_variant_new_uint32(kKeyboardAndPointer)}}));
        };
        auto start = [](const std::string& path, const std::string& token) {
            return g_variant_new("(os@a{sv})", path.c_str(), "", request_options(token));
        };
        if (auto selected = step("SelectDevices", select, kAtOnce); !selected)
            return std::unexpected(selected.error());
        append_log("input: asking the desktop to allow typing and scrolling (its dialog)");
        if (auto started = step("Start", start, answer); !started)
            return std::unexpected(started.error());
        session->m_backend = owner_of(bus, kKdeBackend);
        return session;
    }
    // The portal forwards input to the backend without waiting for it, and a backend started again
    // after a crash knows none of the sessions of the one before: their keys vanish unanswered.
    bool lost() override { return !m_backend.empty() && owner_of(m_bus, kKdeBackend) != m_backend; }
    ~PortalSession() override {
        (void)m_bus.call(kPortalName, m_path.c_str(), "org.freedesktop.portal.Session", "Close", nullptr, nullptr);
    }
    Done key(std::uint32_t keysym, bool pressed) override {
        return done_or(m_bus.call(
            kPortalName, kPortalPath, kRemoteDesktop, "NotifyKeyboardKeysym",
            g_variant_new("(oa{sv}iu)", m_path.c_str(), nullptr, static_cast<gint32>(keysym), pressed ? 1u : 0u),
            nullptr));
    }
    Done wheel(int steps) override {
        return done_or(m_bus.call(kPortalName, kPortalPath, kRemoteDesktop, "NotifyPointerAxisDiscrete",
                                  g_variant_new("(oa{sv}ui)", m_path.c_str(), nullptr, kVertical, steps), nullptr));
    }
    Done move(double dx, double dy) override {
        return done_or(m_bus.call(kPortalName, kPortalPath, kRemoteDesktop, "NotifyPointerMotion",
                                  g_variant_new("(oa{sv}dd)", m_path.c_str(), nullptr, dx, dy), nullptr));
    }

private:
    PortalSession(SessionBus& bus, std::string path) : m_bus(bus), m_path(std::move(path)) {}
    SessionBus& m_bus;
    std::string m_path;
    std::string m_backend;  // the backend that started the session
};

// ---- the input over either ------------------------------------------------------------------

using Opener = std::function<std::expected<std::unique_ptr<Session>, std::string>(SessionBus&)>;

class RemoteInput final : public Input {
public:
    // `linger`: how long a session is kept after a call; none keeps it until the desktop ends it.
    RemoteInput(Opener open, std::optional<std::chrono::milliseconds> linger, RemoteInputTiming timing, KeyEcho echo)
        : m_open(std::move(open)), m_linger(linger), m_timing(timing), m_echo(std::move(echo)) {}
    ~RemoteInput() override {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        if (m_closer.joinable())
            m_closer.join();
    }
    RemoteInput(const RemoteInput&) = delete;
    RemoteInput& operator=(const RemoteInput&) = delete;

    std::expected<std::size_t, std::string> type_text(std::string_view text, const StopCheck& stop) override {
        if (auto missing = not_on_layout(text); !missing.empty())
            return std::unexpected("The keyboard layout has no key for " + missing +
                                   ": the desktop types only its keys, so nothing was typed.");
        std::size_t typed = 0;
        auto done = with_session([&](Session& s) -> Done {
            typed = 0;
            for (std::size_t i = 0; i < text.size() && !(stop && stop()); ++typed) {
                auto key = keysyms::of_char(text::next(text, i));
                if (auto down = s.key(key, true); !down)
                    return down;
                if (auto up = s.key(key, false); !up)
                    return up;
            }
            return {};
        });
        if (!done)
            return std::unexpected(done.error());
        return typed;
    }

    Done press(const std::vector<std::string>& combos) override {
        std::vector<std::vector<std::uint32_t>> all;
        for (const auto& combo : combos) {
            auto keys = keysyms::of_combo(combo);
            if (!keys)
                return std::unexpected("There is no key called “" + combo + "”.");
            all.push_back(std::move(*keys));
        }
        return with_session([&](Session& s) -> Done {
            for (const auto& keys : all) {
                for (auto key : keys)
                    if (auto down = s.key(key, true); !down)
                        return down;
                for (auto key = keys.rbegin(); key != keys.rend(); ++key)
                    if (auto up = s.key(*key, false); !up)
                        return up;
            }
            return {};
        });
    }

    Done scroll(int notches, bool up) override {
        return with_session([&](Session& s) { return s.wheel(up ? -notches : notches); }, Uses::wheel);
    }

    Done click(double, double) override { return std::unexpected(kNoPoint); }

private:
    // What a call sends: the wheel needs the window to have taken up the session's pointer.
    enum class Uses { keys, wheel };

    // Calls one after another, so two tools never mix their keys. A kept session the desktop has
    // ended since is opened again once.
    template <typename Fn>
    Done with_session(Fn fn, Uses uses = Uses::keys) {
        std::lock_guard lock(m_mutex);
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (m_session && m_session->lost()) {
                append_log("input: the desktop's session ended with its service; opening a new one");
                m_session.reset();
                m_bus.reset();
            }
            bool kept = m_session != nullptr;
            if (!m_session) {
                auto bus = SessionBus::open();
                if (!bus)
                    return std::unexpected(bus.error());
                m_bus = std::move(*bus);
                auto opened = m_open(*m_bus);
                if (!opened) {
                    m_bus.reset();
                    return std::unexpected(opened.error());
                }
                m_session = std::move(*opened);
                settle(*m_session, uses);
            }
            Done done = fn(*m_session);
            // Not sent again: some of it may have arrived.
            if (done && m_session->lost()) {
                m_session.reset();
                m_bus.reset();
                return std::unexpected(
                    "The desktop's input service stopped while Pimu sent this, so it may not have arrived: check "
                    "the screen before trying again.");
            }
            if (!done) {
                m_session.reset();
                m_bus.reset();
            } else if (m_linger) {
                close_after(*m_linger);
            }
            if (done || !kept)
                return done;
        }
        return std::unexpected("The desktop refused the input.");
    }

    // A key that changes nothing and a pointer move there and back (which also gives the pointer
    // to the window under it, for the wheel), then the pause in which the desktop takes them in.
    // With an echo, keys wait for the key that was heard instead; the wheel, which nothing echoes,
    // still has its pause, counted from a move made once the window hears the session's keyboard
    // (the desktop announces the session's pointer and keyboard to it at once).
    void settle(Session& s, Uses uses) {
        auto shift = [&] { return s.key(kShift, true) && s.key(kShift, false); };
        auto move = [&] { return s.move(1, 0) && s.move(-1, 0); };
        if (!m_echo) {
            if (shift() && move())
                std::this_thread::sleep_for(m_timing.settle);
            return;
        }
        const auto start = std::chrono::steady_clock::now();
        bool heard = m_echo(shift, m_heard ? m_timing.echo : m_timing.settle);
        m_heard = heard;
        auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        append_log(heard ? fmt::format("input: the focused window hears the keys after {} ms", waited.count())
                         : fmt::format("input: no window was heard to take a key within {} ms; going on all the same",
                                       waited.count()));
        if (move() && uses == Uses::wheel)
            std::this_thread::sleep_for(m_timing.settle);
    }

    // The characters of `text` the layout has no key for, quoted one by one (mutter and the
    // portal drop them without a word); empty when all are there, or when the layout is unknown.
    static std::string not_on_layout(std::string_view text) {
        auto layout = keysyms::of_layout();
        std::string missing;
        for (std::size_t i = 0, start = 0; layout && i < text.size(); start = i) {
            auto key = keysyms::of_char(text::next(text, i));
            auto quoted = "“" + std::string(text.substr(start, i - start)) + "”";
            if (!layout->count(key) && missing.find(quoted) == std::string::npos)
                missing += (missing.empty() ? "" : ", ") + quoted;
        }
        return missing;
    }

    // Ends the session once `linger` has passed with no call (under m_mutex).
    void close_after(std::chrono::milliseconds linger) {
        m_until = std::chrono::steady_clock::now() + linger;
        if (!m_closer.joinable())
            m_closer = std::thread([this] { close_idle(); });
        m_wake.notify_all();
    }

    void close_idle() {
        std::unique_lock lock(m_mutex);
        while (!m_stopping) {
            if (m_session && std::chrono::steady_clock::now() >= m_until) {
                m_session.reset();
                m_bus.reset();
            }
            if (m_session)
                m_wake.wait_until(lock, m_until);
            else
                m_wake.wait(lock);
        }
    }

    Opener m_open;
    std::optional<std::chrono::milliseconds> m_linger;
    RemoteInputTiming m_timing;
    KeyEcho m_echo;
    bool m_heard = true;  // whether the last session's Shift was heard
    std::mutex m_mutex;
    std::unique_ptr<SessionBus> m_bus;
    std::unique_ptr<Session> m_session;             // between calls only while kept
    std::chrono::steady_clock::time_point m_until;  // when a lingering session ends
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::thread m_closer;  // started with the first session that lingers
};

}  // namespace

std::shared_ptr<Input> make_mutter_input(RemoteInputTiming timing, KeyEcho echo) {
    return std::make_shared<RemoteInput>([](SessionBus& bus) { return MutterSession::open(bus); }, timing.linger,
                                         timing, std::move(echo));
}

std::shared_ptr<Input> make_portal_input(RemoteInputTiming timing) {
    return std::make_shared<RemoteInput>([timing](SessionBus& bus) { return PortalSession::open(bus, timing.answer); },
                                         std::nullopt, timing, KeyEcho{});
}

}  // namespace pimu::platform::linux_desktop
