/*
 * Grabs key combinations on the X root window and reports their presses and releases to a handler.
 * One thread does the X work once it runs: public calls queue a function, write a byte to a pipe
 * to wake the thread, and wait a limited time for the answer. The same thread reads key events,
 * matches them to the grabs and calls the handler, and moves the grabs when the keyboard layout
 * changes. The grab table therefore needs no lock, while the queue, the handler and the set of
 * registered ids each have their own mutex.
 */
#include "platform/linux/shortcuts_x11.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace pimu::platform::x11 {

namespace {

// X matches a grab's modifiers exactly, so a combination is grabbed once for each state of Caps
// Lock (Lock) and Num Lock (usually Mod2). Ctrl+Alt, 4|8 = 12, is grabbed as 12, 14, 28 and 30.
constexpr std::uint16_t lock_variants[] = {0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2, XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};
// Modifiers that tell combinations apart; the lock bits and the pointer button bits in an event's
// state are masked away before comparing.
constexpr std::uint16_t relevant_mods = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4;
// The core protocol's BadAccess, which a key grab gets when another client already holds the same
// key and modifiers.
constexpr std::uint8_t bad_access = 10;

std::uint16_t x_modifiers(std::uint8_t mods) {
    std::uint16_t x = 0;
    if (mods & mod_shift)
        x |= XCB_MOD_MASK_SHIFT;
    if (mods & mod_control)
        x |= XCB_MOD_MASK_CONTROL;
    if (mods & mod_alt)
        x |= XCB_MOD_MASK_1;
    if (mods & mod_super)
        x |= XCB_MOD_MASK_4;
    return x;
}

}  // namespace

// Owns the connection and both ends of the wake pipe from construction on. Methods that touch
// m_conn or m_grabs belong to the connection thread; the others may be called from outside it.
class X11Shortcuts::Impl {
public:
    Impl(xcb_connection_t* conn, xcb_window_t root, int wake_read, int wake_write, Timing timing)
        : m_conn(conn), m_root(root), m_wake_read(wake_read), m_wake_write(wake_write), m_timing(timing) {
        // Loaded before the thread starts, because afterwards only that thread may touch the
        // keymap. The thread is started in the body, not in the initialiser list, since m_thread
        // is declared before the mutexes and the queue that loop() uses.
        load_keymap();
        m_thread = std::thread([this] { loop(); });
    }

    ~Impl() {
        // The flag is set before the wake, or the thread could wake, see no stop and sleep again.
        // The join comes before the disconnect and the closes because the thread uses the
        // connection and the pipe until it ends.
        m_stop = true;
        wake();
        m_thread.join();
        xcb_disconnect(m_conn);  // the server drops every grab of this connection
        ::close(m_wake_read);
        ::close(m_wake_write);
    }

    void set_handler(HotkeyHandler handler) {
        std::lock_guard lock(m_handler_mutex);
        m_handler = std::move(handler);
    }

    // Reads m_ids, a locked copy of the keys of m_grabs, so the answer needs no trip through the
    // connection thread.
    bool is_registered(Hotkey hotkey) {
        std::lock_guard lock(m_ids_mutex);
        return m_ids.contains(hotkey.id());
    }

    // Runs `fn` on the connection's thread and waits for its answer.
    std::expected<void, std::string> on_x(std::function<std::expected<void, std::string>()> fn) {
        // Shared because std::function needs a copyable callable and a promise can only be moved,
        // and because the work may run after the caller has timed out and gone: the late answer
        // still has a promise to go to.
        auto done = std::make_shared<std::promise<std::expected<void, std::string>>>();
        auto answer = done->get_future();
        {
            std::lock_guard lock(m_queue_mutex);
            m_queue.push_back([fn = std::move(fn), done] { done->set_value(fn()); });
        }
        // Only after the push: a wake before it could find the queue empty and leave the work
        // lying until the next event.
        wake();
        if (answer.wait_for(m_timing.answer_wait) != std::future_status::ready)
            return std::unexpected("the X server did not answer in time");
        return answer.get();
    }

    // Connection thread only, from here on.
    std::expected<void, std::string> grab(Hotkey hotkey) {
        // Work still queued at shutdown is run once the loop has ended; a grab among it is refused
        // here.
        if (m_stop)
            return std::unexpected("the global shortcuts are closing");
        if (m_grabs.contains(hotkey.id()))
            return std::unexpected("the key combination is already registered");
        auto codes = keycodes_for(hotkey.key);
        if (codes.empty())
            return std::unexpected("no key of this keyboard gives that key");
        std::uint16_t mods = x_modifiers(hotkey.modifiers);
        std::vector<std::pair<xcb_keycode_t, std::uint16_t>> done;
        std::string failure;
        // A symbol may sit on several keys, and each is grabbed in all four lock variants: two
        // keys make eight grabs. Each request is checked by a round trip, so a refusal is known
        // before the caller gets an answer.
        for (auto code : codes)
            for (auto variant : lock_variants) {
                auto cookie = xcb_grab_key_checked(m_conn, 1, m_root, mods | variant, code, XCB_GRAB_MODE_ASYNC,
                                                   XCB_GRAB_MODE_ASYNC);
                if (xcb_generic_error_t* err = xcb_request_check(m_conn, cookie)) {
                    // Only the first refusal is kept as the reason; the loop goes on and notes in
                    // `done` what was granted.
                    if (failure.empty())
                        failure = err->error_code == bad_access ? "the key combination is held by another program"
                                                                : "the X server refused the key combination (error " +
                                                                      std::to_string(err->error_code) + ")";
                    free(err);
                } else {
                    done.emplace_back(code, mods | variant);
                }
            }
        // All or nothing: one refused variant gives back every granted one, so the combination
        // never works only while Caps Lock is off, for example.
        if (!failure.empty()) {
            for (auto [code, m] : done)
                xcb_ungrab_key(m_conn, code, m_root, m);
            xcb_flush(m_conn);
            return std::unexpected(failure);
        }
        m_grabs[hotkey.id()] = {hotkey, codes};
        std::lock_guard lock(m_ids_mutex);
        m_ids.insert(hotkey.id());
        return {};
    }

    std::expected<void, std::string> ungrab(Hotkey hotkey) {
        auto it = m_grabs.find(hotkey.id());
        if (it == m_grabs.end())
            return std::unexpected("the key combination is not registered");
        release(it->second);
        m_grabs.erase(it);
        // m_grabs changes first and without a lock, being this thread's own; the lock is for
        // is_registered on other threads.
        std::lock_guard lock(m_ids_mutex);
        m_ids.erase(hotkey.id());
        return {};
    }

    std::expected<void, std::string> ungrab_all() {
        for (auto& [id, grab] : m_grabs)
            release(grab);
        m_grabs.clear();
        std::lock_guard lock(m_ids_mutex);
        m_ids.clear();
        return {};
    }

private:
    struct Grab {
        Hotkey hotkey;
        std::vector<xcb_keycode_t> codes;
    };

    // The result can be ignored: the pipe does not block, and if it is full there are already
    // bytes waiting that will wake the thread.
    void wake() { (void)!::write(m_wake_write, "x", 1); }

    void release(const Grab& grab) {
        std::uint16_t mods = x_modifiers(grab.hotkey.modifiers);
        for (auto code : grab.codes)
            for (auto variant : lock_variants)
                xcb_ungrab_key(m_conn, code, m_root, mods | variant);
        // Ungrabs are sent unchecked and would stay in xcb's buffer while the thread sleeps in
        // poll.
        xcb_flush(m_conn);
    }

    void load_keymap() {
        const xcb_setup_t* setup = xcb_get_setup(m_conn);
        m_min_code = setup->min_keycode;
        // Keycodes run from 8 to 255 at most, so the count is at most 248 and fits the byte the
        // request takes.
        auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
        auto* reply =
            xcb_get_keyboard_mapping_reply(m_conn, xcb_get_keyboard_mapping(m_conn, m_min_code, count), nullptr);
        m_keysyms.clear();
        // Without a reply the map stays empty with zero symbols per key, and keycodes_for then
        // finds nothing.
        m_per_code = 0;
        if (!reply)
            return;
        m_per_code = reply->keysyms_per_keycode;
        auto* syms = xcb_get_keyboard_mapping_keysyms(reply);
        m_keysyms.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply));
        free(reply);
    }

    // The keyboard's layout changed: each combination moves to the keys that now give its symbol.
    // A key another program holds under the new layout is left out.
    void remap() {
        load_keymap();
        for (auto& [id, grab] : m_grabs) {
            auto codes = keycodes_for(grab.hotkey.key);
            if (codes == grab.codes)
                continue;
            // The old grabs are released while grab.codes still lists them; clearing the list
            // first would leave them held with no record.
            release(grab);
            std::uint16_t mods = x_modifiers(grab.hotkey.modifiers);
            grab.codes.clear();
            for (auto code : codes) {
                bool held = false;
                for (auto variant : lock_variants) {
                    auto cookie = xcb_grab_key_checked(m_conn, 1, m_root, mods | variant, code, XCB_GRAB_MODE_ASYNC,
                                                       XCB_GRAB_MODE_ASYNC);
                    if (xcb_generic_error_t* err = xcb_request_check(m_conn, cookie)) {
                        held = true;
                        free(err);
                    }
                }
                // A key is kept only if all four variants were granted. Ungrabbing a variant that
                // was refused does nothing, so all four can be given back alike. The combination
                // stays registered even if no key is left.
                if (held) {
                    for (auto variant : lock_variants)
                        xcb_ungrab_key(m_conn, code, m_root, mods | variant);
                } else {
                    grab.codes.push_back(code);
                }
            }
            xcb_flush(m_conn);
        }
    }

    // Keys whose plain or shifted symbol is `keysym`.
    std::vector<xcb_keycode_t> keycodes_for(std::uint32_t keysym) const {
        std::vector<xcb_keycode_t> codes;
        // A step of zero would also keep the loop below from ever ending.
        if (m_per_code == 0)
            return codes;
        // The map is one flat list with m_per_code symbols for each keycode, the plain one first
        // and the shifted one second. With a lowest code of 8 and 7 symbols per key, index 210 is
        // keycode 8 + 210 / 7 = 38.
        for (std::size_t i = 0; i + m_per_code <= m_keysyms.size(); i += m_per_code) {
            bool match = m_keysyms[i] == keysym || (m_per_code > 1 && m_keysyms[i + 1] == keysym);
            if (match)
                codes.push_back(static_cast<xcb_keycode_t>(m_min_code + i / m_per_code));
        }
        return codes;
    }

    // Finds the grab by keycode and modifiers. With Num Lock on, Ctrl+Alt arrives as 28, and the
    // mask brings it back to 12.
    void deliver(xcb_keycode_t code, std::uint16_t state, KeyState key_state) {
        std::uint16_t mods = state & relevant_mods;
        for (const auto& [id, grab] : m_grabs) {
            if (x_modifiers(grab.hotkey.modifiers) != mods)
                continue;
            for (auto c : grab.codes)
                if (c == code) {
                    // Copied so that the handler runs without the lock and may itself call
                    // set_handler. It runs on the connection thread, so registering or
                    // unregistering from inside it would wait for work only this thread can do,
                    // until the time limit.
                    HotkeyHandler handler;
                    {
                        std::lock_guard lock(m_handler_mutex);
                        handler = m_handler;
                    }
                    if (handler)
                        handler(grab.hotkey, key_state);
                    return;
                }
        }
    }

    void drain_events() {
        while (xcb_generic_event_t* ev = xcb_poll_for_event(m_conn)) {
            // The top bit marks events made by another client's SendEvent; without it the type
            // compares as usual.
            switch (ev->response_type & 0x7f) {
                case XCB_KEY_PRESS: {
                    auto* k = reinterpret_cast<xcb_key_press_event_t*>(ev);
                    // A held key repeats as a release and a press with the same time: only the
                    // first press of a hold counts.
                    auto last = m_release_time.find(k->detail);
                    // A release and a press both at time 5000 are a repeat and the press is
                    // dropped; a press at 5030 after that release is a new one.
                    if (last == m_release_time.end() || last->second != k->time)
                        deliver(k->detail, k->state, KeyState::Pressed);
                    break;
                }
                case XCB_KEY_RELEASE: {
                    auto* k = reinterpret_cast<xcb_key_release_event_t*>(ev);
                    m_release_time[k->detail] = k->time;
                    deliver(k->detail, k->state, KeyState::Released);
                    break;
                }
                case XCB_MAPPING_NOTIFY:
                    // Modifier and pointer button mappings send this event too, but do not change
                    // which key gives a symbol.
                    if (reinterpret_cast<xcb_mapping_notify_event_t*>(ev)->request == XCB_MAPPING_KEYBOARD)
                        remap();
                    break;
                default:
                    break;
            }
            free(ev);
        }
    }

    void loop() {
        pthread_setname_np(pthread_self(), "pimu-hotkeys");
        int xfd = xcb_get_file_descriptor(m_conn);
        while (!m_stop) {
            // Events are drained before each sleep, because waiting for a checked grab's reply may
            // already have read some off the socket into xcb's own queue, where poll cannot see
            // them.
            drain_events();
            if (xcb_connection_has_error(m_conn))
                break;
            // There is no time limit, so everything that needs the thread must come through one of
            // these two descriptors.
            pollfd fds[2] = {{xfd, POLLIN, 0}, {m_wake_read, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR)
                break;
            if (fds[1].revents & POLLIN) {
                // One read may take the bytes of several wakes, as the whole queue is emptied
                // below; bytes left over only make the next poll return at once.
                char buf[64];
                (void)!::read(m_wake_read, buf, sizeof buf);
            }
            std::deque<std::function<void()>> work;
            {
                std::lock_guard lock(m_queue_mutex);
                // Taken out in one step so that the work runs unlocked and callers can queue more
                // during its round trips to the server.
                work.swap(m_queue);
            }
            for (auto& fn : work)
                fn();
        }
        // Answer whatever still waits, so no caller hangs on a dead connection.
        std::lock_guard lock(m_queue_mutex);
        for (auto& fn : m_queue)
            fn();
        m_queue.clear();
    }

    xcb_connection_t* m_conn;
    xcb_window_t m_root;
    int m_wake_read, m_wake_write;
    Timing m_timing;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;

    std::mutex m_queue_mutex;
    std::deque<std::function<void()>> m_queue;
    std::mutex m_handler_mutex;
    HotkeyHandler m_handler;
    std::mutex m_ids_mutex;
    std::set<std::uint32_t> m_ids;

    // Connection thread only.
    std::map<std::uint32_t, Grab> m_grabs;
    xcb_keycode_t m_min_code = 0;
    std::uint8_t m_per_code = 0;
    std::vector<xcb_keysym_t> m_keysyms;
    std::map<xcb_keycode_t, xcb_timestamp_t> m_release_time;  // of each key's last release
};

std::expected<std::unique_ptr<X11Shortcuts>, std::string> X11Shortcuts::open(const char* display, Timing timing) {
    if (!display && !std::getenv("DISPLAY"))
        return std::unexpected("no X display");
    int screen_number = 0;
    xcb_connection_t* conn = xcb_connect(display, &screen_number);
    // xcb_connect returns an object even when it fails, so the error must be asked for and the
    // object still released.
    if (xcb_connection_has_error(conn)) {
        xcb_disconnect(conn);
        return std::unexpected("cannot connect to the X display");
    }
    // The descriptor must not leak into the programs we start.
    ::fcntl(xcb_get_file_descriptor(conn), F_SETFD, FD_CLOEXEC);
    auto it = xcb_setup_roots_iterator(xcb_get_setup(conn));
    // The screen number comes from the display name, such as 1 in ":0.1"; `rem` reaches zero if
    // the server has fewer screens.
    for (int i = 0; i < screen_number && it.rem; ++i)
        xcb_screen_next(&it);
    if (!it.rem) {
        xcb_disconnect(conn);
        return std::unexpected("the X display has no such screen");
    }
    int wake[2];
    // Neither end may block: a full pipe must not hold up a caller in wake().
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        xcb_disconnect(conn);
        return std::unexpected("cannot make a pipe");
    }
    // From here the Impl owns the connection and the pipe; the failures above had to release the
    // connection themselves.
    return std::make_unique<X11Shortcuts>(std::make_unique<Impl>(conn, it.data->root, wake[0], wake[1], timing));
}

X11Shortcuts::X11Shortcuts(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
// Defaulted here, where Impl is complete, since unique_ptr needs the whole type to delete it.
X11Shortcuts::~X11Shortcuts() = default;

void X11Shortcuts::set_handler(HotkeyHandler handler) {
    m_impl->set_handler(std::move(handler));
}

std::expected<void, std::string> X11Shortcuts::register_hotkey(Hotkey hotkey) {
    // The plain pointer stays valid for work that runs late, because Impl's destructor joins the
    // thread that runs it.
    return m_impl->on_x([impl = m_impl.get(), hotkey] { return impl->grab(hotkey); });
}

std::expected<void, std::string> X11Shortcuts::unregister_hotkey(Hotkey hotkey) {
    return m_impl->on_x([impl = m_impl.get(), hotkey] { return impl->ungrab(hotkey); });
}

std::expected<void, std::string> X11Shortcuts::unregister_all() {
    return m_impl->on_x([impl = m_impl.get()] { return impl->ungrab_all(); });
}

bool X11Shortcuts::is_registered(Hotkey hotkey) {
    return m_impl->is_registered(hotkey);
}

}  // namespace pimu::platform::x11
