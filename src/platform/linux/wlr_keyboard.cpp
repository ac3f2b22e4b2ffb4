#include "platform/linux/wlr_keyboard.hpp"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

namespace pimu::platform::wlr {

namespace {

// ---- the protocol's wire description ----------------------------------------------------------
// zwp_virtual_keyboard_unstable_v1, version 1, as wayland-scanner writes it from the protocol's
// XML (which no Debian package ships): the manager makes a keyboard for a seat; the keyboard takes
// a keymap, keys and the modifiers' state, and has no events.

const wl_interface* const no_types[] = {nullptr, nullptr, nullptr, nullptr};
const wl_message keyboard_requests[] = {{"keymap", "uhu", const_cast<const wl_interface**>(no_types)},
                                        {"key", "uuu", const_cast<const wl_interface**>(no_types)},
                                        {"modifiers", "uuuu", const_cast<const wl_interface**>(no_types)},
                                        {"destroy", "", const_cast<const wl_interface**>(no_types)}};
const wl_interface keyboard_interface{"zwp_virtual_keyboard_v1", 1, 4, keyboard_requests, 0, nullptr};
const wl_interface* const create_types[] = {&wl_seat_interface, &keyboard_interface};
const wl_message manager_requests[] = {
    {"create_virtual_keyboard", "on", const_cast<const wl_interface**>(create_types)}};
const wl_interface manager_interface{"zwp_virtual_keyboard_manager_v1", 1, 1, manager_requests, 0, nullptr};

enum Request : std::uint32_t { kKeymap = 0, kKey = 1, kModifiers = 2, kDestroy = 3 };
constexpr std::uint32_t kCreate = 0;
constexpr std::uint32_t kPressed = 1;
constexpr std::uint32_t kReleased = 0;
// Evdev's codes are xkb's less 8.
constexpr xkb_keycode_t kEvdevOffset = 8;
// X clients (on XWayland) take codes up to 255 only; a keymap made for extra characters stays there.
constexpr xkb_keycode_t kFirstCode = 9;
constexpr xkb_keycode_t kLastCode = 255;

// How long a compositor may leave keys unread before the rest of a text is given up.
constexpr int kUnreadLimitMs = 30'000;
// The time between two keys, as a quick typist's. The compositor passes each key on to the focused
// app at once and drops an app whose unread events overflow its socket: a long text sent at 2 ms a
// key ended a GTK app with an accessibility bridge on a busy machine that way.
constexpr std::chrono::milliseconds kKeyPace{12};

constexpr std::string_view kUnreachable = "The desktop's virtual keyboard can't be reached.";

// ---- keymaps ------------------------------------------------------------------------------------

struct Key {
    xkb_keycode_t code = 0;
    xkb_mod_mask_t mods = 0;  // what the key's level needs held (Shift for "A")
};

using Context = std::unique_ptr<xkb_context, decltype(&xkb_context_unref)>;
using XkbKeymap = std::unique_ptr<xkb_keymap, decltype(&xkb_keymap_unref)>;

// A keymap as uploaded, and the key that types each of its symbols.
struct Keymap {
    std::string text;
    XkbKeymap map{nullptr, xkb_keymap_unref};
    std::map<std::uint32_t, Key> keys;

    [[nodiscard]] const Key* find(std::uint32_t keysym) const {
        auto it = keys.find(keysym);
        return it == keys.end() ? nullptr : &it->second;
    }
};

void add_keys(xkb_keymap* map, xkb_keycode_t code, void* data) {
    auto& keys = *static_cast<std::map<std::uint32_t, Key>*>(data);
    if (code > kLastCode)
        return;
    for (xkb_level_index_t level = 0; level < xkb_keymap_num_levels_for_key(map, code, 0); ++level) {
        const xkb_keysym_t* syms = nullptr;
        if (xkb_keymap_key_get_syms_by_level(map, code, 0, level, &syms) != 1)
            continue;
        xkb_mod_mask_t mods = 0;
        if (level > 0 && xkb_keymap_key_get_mods_for_level(map, code, 0, level, &mods, 1) != 1)
            continue;
        // The key needing the fewest modifiers wins (the "a" key for "a", not a level of another).
        auto [it, added] = keys.try_emplace(syms[0], Key{code, mods});
        if (!added && std::popcount(mods) < std::popcount(it->second.mods))
            it->second = Key{code, mods};
    }
}

std::optional<Keymap> compile(xkb_context* context, std::string text) {
    Keymap keymap;
    keymap.map.reset(
        xkb_keymap_new_from_string(context, text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (!keymap.map)
        return std::nullopt;
    keymap.text = std::move(text);
    xkb_keymap_key_for_each(keymap.map.get(), add_keys, &keymap.keys);
    return keymap;
}

// A keymap with one key for each of the symbols (at most kLastCode - kFirstCode + 1 of them).
std::string extra_keymap_text(const std::set<std::uint32_t>& keysyms) {
    std::string codes, symbols;
    xkb_keycode_t code = kFirstCode;
    for (auto keysym : keysyms) {
        char name[64];
        xkb_keysym_get_name(keysym, name, sizeof name);
        codes += fmt::format("<K{}> = {};\n", code, code);
        symbols += fmt::format("key <K{}> {{ [ {} ] }};\n", code, name);
        ++code;
    }
    return fmt::format(
        "xkb_keymap {{\n"
        "xkb_keycodes \"pimu\" {{ minimum = 8; maximum = 255;\n{}}};\n"
        "xkb_types \"pimu\" {{ include \"complete\" }};\n"
        "xkb_compatibility \"pimu\" {{ include \"complete\" }};\n"
        "xkb_symbols \"pimu\" {{\n{}}};\n"
        "}};\n",
        codes, symbols);
}

// The modifier a held key stands for, in the keymap's own numbering.
xkb_mod_mask_t modifier_mask(xkb_keymap* map, std::uint32_t keysym) {
    const char* name = nullptr;
    switch (keysym) {
        case XKB_KEY_Control_L:
        case XKB_KEY_Control_R:
            name = XKB_MOD_NAME_CTRL;
            break;
        case XKB_KEY_Shift_L:
        case XKB_KEY_Shift_R:
            name = XKB_MOD_NAME_SHIFT;
            break;
        case XKB_KEY_Alt_L:
        case XKB_KEY_Alt_R:
        case XKB_KEY_Meta_L:
            name = XKB_MOD_NAME_ALT;
            break;
        case XKB_KEY_Super_L:
        case XKB_KEY_Super_R:
            name = XKB_MOD_NAME_LOGO;
            break;
        default:
            return 0;
    }
    xkb_mod_index_t index = xkb_keymap_mod_get_index(map, name);
    return index == XKB_MOD_INVALID ? 0 : 1u << index;
}

// ---- the seat's keymap ----------------------------------------------------------------------------

void on_keymap(void* data, wl_keyboard*, std::uint32_t format, int fd, std::uint32_t size) {
    auto& text = *static_cast<std::string*>(data);
    if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && size > 0)
        if (void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0); mapped != MAP_FAILED) {
            const auto* chars = static_cast<const char*>(mapped);
            text.assign(chars, ::strnlen(chars, size));
            ::munmap(mapped, size);
        }
    ::close(fd);
}
void on_enter(void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {}
void on_leave(void*, wl_keyboard*, std::uint32_t, wl_surface*) {}
void on_key(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
void on_modifiers(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
void on_repeat(void*, wl_keyboard*, std::int32_t, std::int32_t) {}
constexpr wl_keyboard_listener keyboard_listener{on_keymap, on_enter, on_leave, on_key, on_modifiers, on_repeat};

// ---- one virtual keyboard -------------------------------------------------------------------------

struct Globals {
    wl_seat* seat = nullptr;
    std::uint32_t seat_version = 0;
    wl_proxy* manager = nullptr;
};

void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t version) {
    auto& g = *static_cast<Globals*>(data);
    if (!g.seat && std::string_view(interface) == wl_seat_interface.name) {
        g.seat_version = std::min(version, 5u);
        g.seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, g.seat_version));
    } else if (!g.manager && std::string_view(interface) == manager_interface.name) {
        g.manager = static_cast<wl_proxy*>(wl_registry_bind(registry, name, &manager_interface, 1));
    }
}
void on_global_remove(void*, wl_registry*, std::uint32_t) {}
constexpr wl_registry_listener registry_listener{on_global, on_global_remove};

std::uint32_t now_ms() {
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

class VirtualKeyboard {
public:
    VirtualKeyboard() = default;
    VirtualKeyboard(const VirtualKeyboard&) = delete;
    VirtualKeyboard& operator=(const VirtualKeyboard&) = delete;
    ~VirtualKeyboard() {
        if (m_keyboard) {
            wl_proxy_marshal_flags(m_keyboard, kDestroy, nullptr, 1, WL_MARSHAL_FLAG_DESTROY);
            wl_display_roundtrip(m_display);
        }
        if (m_globals.manager)
            wl_proxy_destroy(m_globals.manager);
        if (m_globals.seat)
            wl_seat_destroy(m_globals.seat);
        if (m_registry)
            wl_registry_destroy(m_registry);
        if (m_display)
            wl_display_disconnect(m_display);
    }

    std::expected<void, std::string> open() {
        m_display = wl_display_connect(nullptr);
        if (!m_display || !m_context)
            return std::unexpected(std::string(kUnreachable));
        m_registry = wl_display_get_registry(m_display);
        wl_registry_add_listener(m_registry, &registry_listener, &m_globals);
        if (wl_display_roundtrip(m_display) < 0 || !m_globals.seat || !m_globals.manager)
            return std::unexpected(std::string(kUnreachable));
        auto seat_keymap = compile(m_context.get(), read_seat_keymap());
        if (!seat_keymap)
            return std::unexpected("The desktop's keymap can't be read.");
        m_seat_keymap = std::move(*seat_keymap);
        m_keyboard =
            wl_proxy_marshal_flags(m_globals.manager, kCreate, &keyboard_interface, 1, 0, m_globals.seat, nullptr);
        return upload(m_seat_keymap);
    }

    std::expected<std::size_t, std::string> press(const std::vector<Stroke>& strokes,
                                                  const std::function<bool()>& stop) {
        auto stopped = [&] { return stop && stop(); };
        std::size_t i = 0;
        while (i < strokes.size() && !stopped()) {
            if (typeable(m_seat_keymap, strokes[i])) {
                if (auto put = use(m_seat_keymap); !put)
                    return std::unexpected(put.error());
                send(m_seat_keymap, strokes[i++]);
                if (auto sent = flush(); !sent)
                    return std::unexpected(sent.error());
                continue;
            }
            // The characters the layout lacks, up to the next it has, through a keymap of their own.
            std::set<std::uint32_t> extra;
            std::size_t end = i;
            for (; end < strokes.size() && !typeable(m_seat_keymap, strokes[end]) &&
                   extra.size() < kLastCode - kFirstCode;
                 ++end)
                extra.insert(strokes[end].key);
            auto keymap = compile(m_context.get(), extra_keymap_text(extra));
            if (!keymap)
                return std::unexpected("A key for these characters can't be made.");
            if (auto put = upload(*keymap); !put)
                return std::unexpected(put.error());
            m_current = nullptr;
            for (; i < end && !stopped(); ++i) {
                send(*keymap, strokes[i]);
                if (auto sent = flush(); !sent)
                    return std::unexpected(sent.error());
            }
        }
        // Sent, and taken by the compositor, before the keymap goes back to the seat's own.
        if (auto put = use(m_seat_keymap); !put)
            return std::unexpected(put.error());
        if (auto settled = settle(); !settled)
            return std::unexpected(settled.error());
        return i;
    }

private:
    std::string read_seat_keymap() {
        // A seat sends the keymap of its keyboard to each new keyboard object of a client.
        std::string text;
        wl_keyboard* keyboard = wl_seat_get_keyboard(m_globals.seat);
        wl_keyboard_add_listener(keyboard, &keyboard_listener, &text);
        wl_display_roundtrip(m_display);
        if (m_globals.seat_version >= WL_KEYBOARD_RELEASE_SINCE_VERSION)
            wl_keyboard_release(keyboard);
        else
            wl_keyboard_destroy(keyboard);
        if (!text.empty())
            return text;
        // No keyboard on the seat yet: the default layout of the machine.
        XkbKeymap fallback(xkb_keymap_new_from_names(m_context.get(), nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS),
                           xkb_keymap_unref);
        if (!fallback)
            return {};
        std::unique_ptr<char, decltype(&std::free)> written(
            xkb_keymap_get_as_string(fallback.get(), XKB_KEYMAP_FORMAT_TEXT_V1), std::free);
        return written ? written.get() : "";
    }

    static bool typeable(const Keymap& keymap, const Stroke& stroke) { return keymap.find(stroke.key) != nullptr; }

    std::expected<void, std::string> use(const Keymap& keymap) {
        if (m_current == &keymap)
            return {};
        return upload(keymap);
    }

    std::expected<void, std::string> upload(const Keymap& keymap) {
        int fd = ::memfd_create("pimu-keymap", MFD_CLOEXEC);
        if (fd < 0)
            return std::unexpected("The keymap can't be handed over.");
        const std::size_t size = keymap.text.size() + 1;
        bool written = ::write(fd, keymap.text.c_str(), size) == static_cast<ssize_t>(size);
        if (written)
            wl_proxy_marshal_flags(m_keyboard, kKeymap, nullptr, 1, 0, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                   static_cast<std::uint32_t>(size));
        ::close(fd);
        if (!written)
            return std::unexpected("The keymap can't be handed over.");
        m_current = &keymap;
        // The compositor holds the keymap before the first key that needs it.
        return settle();
    }

    void send(const Keymap& keymap, const Stroke& stroke) {
        xkb_mod_mask_t held = 0;
        std::vector<const Key*> held_keys;
        for (auto keysym : stroke.held) {
            held |= modifier_mask(keymap.map.get(), keysym);
            if (const Key* k = keymap.find(keysym)) {
                key(k->code, kPressed);
                held_keys.push_back(k);
            }
        }
        const Key* k = keymap.find(stroke.key);
        modifiers(held | k->mods);
        key(k->code, kPressed);
        key(k->code, kReleased);
        modifiers(held);
        for (auto it = held_keys.rbegin(); it != held_keys.rend(); ++it)
            key((*it)->code, kReleased);
        if (held != 0)
            modifiers(0);
    }

    void key(xkb_keycode_t code, std::uint32_t state) {
        wl_proxy_marshal_flags(m_keyboard, kKey, nullptr, 1, 0, now_ms(), code - kEvdevOffset, state);
    }
    void modifiers(xkb_mod_mask_t depressed) {
        wl_proxy_marshal_flags(m_keyboard, kModifiers, nullptr, 1, 0, depressed, 0u, 0u, 0u);
    }

    // Hands the keys sent so far to the compositor. A long text outruns a busy compositor: its
    // socket fills, and libwayland gives up on a request that no longer fits its own buffer; so
    // each key goes out before the next, waiting while the compositor reads.
    std::expected<void, std::string> flush() {
        std::this_thread::sleep_for(kKeyPace);
        while (wl_display_flush(m_display) < 0) {
            if (errno != EAGAIN)
                return std::unexpected("The desktop closed its virtual keyboard.");
            pollfd writable{wl_display_get_fd(m_display), POLLOUT, 0};
            if (::poll(&writable, 1, kUnreadLimitMs) <= 0)
                return std::unexpected("The desktop took no more keys.");
        }
        return {};
    }

    std::expected<void, std::string> settle() {
        if (wl_display_roundtrip(m_display) < 0)
            return std::unexpected("The desktop closed its virtual keyboard.");
        return {};
    }

    Context m_context{xkb_context_new(XKB_CONTEXT_NO_FLAGS), xkb_context_unref};
    wl_display* m_display = nullptr;
    wl_registry* m_registry = nullptr;
    Globals m_globals;
    wl_proxy* m_keyboard = nullptr;
    Keymap m_seat_keymap;
    const Keymap* m_current = nullptr;
};

}  // namespace

std::expected<std::size_t, std::string> press_strokes(const std::vector<Stroke>& strokes,
                                                      const std::function<bool()>& stop) {
    // One agent types at a time; two keyboards pressing at once would interleave their keys.
    static std::mutex one_at_a_time;
    std::lock_guard lock(one_at_a_time);
    VirtualKeyboard keyboard;
    if (auto opened = keyboard.open(); !opened)
        return std::unexpected(opened.error());
    return keyboard.press(strokes, stop);
}

}  // namespace pimu::platform::wlr
