#include "platform/linux/xdo_input.hpp"

extern "C" {
#include <xdo.h>
}
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/text.hpp"
#include "platform/linux/keysyms.hpp"

namespace pimu::platform::x11 {

namespace {

using namespace std::chrono_literals;

// Between two keys: a client needs a moment to take a changed key mapping in.
constexpr useconds_t kKeyDelay = 12000;
constexpr auto kClickWait = 30ms;  // after a button's press and after its release

struct KeyPlace {
    KeyCode code = 0;
    bool shift = false;
};

// Types text with the layout's own key codes. A character the layout lacks gets one of the key
// codes the layout leaves empty, all bound in one change before the first key and emptied again
// after the last: a client then reads each key against a map that already holds it. (libxdo binds
// and presses character by character, and clients miss the first bound character.) Answers how many
// characters went out, or none when the display refused them.
std::optional<std::size_t> type_with_layout(Display* d, std::string_view text, const StopCheck& stop) {
    int min_code = 0, max_code = 0;
    XDisplayKeycodes(d, &min_code, &max_code);
    int per = 0;
    KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per);
    if (!map)
        return std::nullopt;
    std::map<KeySym, KeyPlace> places;
    std::vector<KeyCode> spare;
    for (int code = min_code; code <= max_code; ++code) {
        const KeySym* syms = map + (code - min_code) * per;
        bool empty = true;
        for (int i = 0; i < per; ++i)
            empty = empty && syms[i] == NoSymbol;
        if (empty)
            spare.push_back(static_cast<KeyCode>(code));
        for (int level = 0; level < std::min(per, 2); ++level)
            if (syms[level] != NoSymbol)
                places.emplace(syms[level], KeyPlace{static_cast<KeyCode>(code), level == 1});
    }
    XFree(map);

    std::vector<KeySym> keys;
    for (std::size_t i = 0; i < text.size();)
        keys.push_back(keysyms::of_char(text::next(text, i)));
    KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);
    // Bound in rounds when the text needs more characters than there are empty key codes.
    std::size_t done = 0;
    bool stopped = false;
    while (done < keys.size() && !stopped) {
        std::vector<KeyCode> bound;
        std::size_t end = done;
        for (; end < keys.size(); ++end) {
            if (places.count(keys[end]))
                continue;
            if (bound.size() == spare.size())
                break;
            KeyCode code = spare[bound.size()];
            std::vector<KeySym> syms(static_cast<std::size_t>(per), keys[end]);
            XChangeKeyboardMapping(d, code, per, syms.data(), 1);
            places[keys[end]] = {code, false};
            bound.push_back(code);
        }
        XSync(d, False);
        for (; done < end; ++done) {
            if (stop && stop()) {
                stopped = true;
                break;
            }
            const KeyPlace& place = places[keys[done]];
            if (place.shift && shift)
                XTestFakeKeyEvent(d, shift, True, CurrentTime);
            XTestFakeKeyEvent(d, place.code, True, CurrentTime);
            XTestFakeKeyEvent(d, place.code, False, CurrentTime);
            if (place.shift && shift)
                XTestFakeKeyEvent(d, shift, False, CurrentTime);
            XSync(d, False);
            std::this_thread::sleep_for(std::chrono::microseconds(kKeyDelay));
        }
        std::vector<KeySym> none(static_cast<std::size_t>(per), NoSymbol);
        for (KeyCode code : bound) {
            XChangeKeyboardMapping(d, code, per, none.data(), 1);
            for (auto it = places.begin(); it != places.end();)
                it = it->second.code == code ? places.erase(it) : std::next(it);
        }
        XSync(d, False);
        if (bound.empty() && done < keys.size() && !stopped)
            return std::nullopt;  // no empty key code at all for a character the layout lacks
    }
    return done;
}

// The wheel acts where the pointer is. Over the bare desktop it would reach the window manager,
// which turns it into a change of workspace (openbox's default) and hides the user's windows, so
// the pointer is first brought to the middle of the active window; with no active window there
// is nothing to scroll. A pointer over any window stays where it is.
bool pointer_on_a_window(xdo_t* xdo) {
    int x = 0, y = 0, screen = 0;
    Window under = 0;
    if (xdo_get_mouse_location2(xdo, &x, &y, &screen, &under) != XDO_SUCCESS)
        return false;
    if (under != 0 && under != RootWindow(xdo->xdpy, screen))
        return true;
    Window active = 0;
    if (xdo_get_active_window(xdo, &active) != XDO_SUCCESS || active == 0)
        return false;
    int wx = 0, wy = 0;
    unsigned int width = 0, height = 0;
    if (xdo_get_window_location(xdo, active, &wx, &wy, nullptr) != XDO_SUCCESS ||
        xdo_get_window_size(xdo, active, &width, &height) != XDO_SUCCESS || width == 0 || height == 0)
        return false;
    return xdo_move_mouse(xdo, wx + static_cast<int>(width / 2), wy + static_cast<int>(height / 2), screen) ==
           XDO_SUCCESS;
}

class XdoInput final : public Input {
public:
    std::expected<std::size_t, std::string> type_text(std::string_view text, const StopCheck& stop) override {
        std::lock_guard lock(m_mutex);
        Display* d = XOpenDisplay(nullptr);
        if (!d)
            return std::unexpected("The display can't be reached.");
        auto typed = type_with_layout(d, text, stop);
        XCloseDisplay(d);
        if (!typed)
            return std::unexpected("The display refused the input.");
        return *typed;
    }

    std::expected<void, std::string> press(const std::vector<std::string>& combos) override {
        return with_xdo([&](xdo_t* xdo) {
            for (const auto& combo : combos)
                if (xdo_send_keysequence_window(xdo, CURRENTWINDOW, combo.c_str(), kKeyDelay) != XDO_SUCCESS)
                    return false;
            return true;
        });
    }

    std::expected<void, std::string> scroll(int notches, bool up) override {
        return with_xdo([&](xdo_t* xdo) {
            if (!pointer_on_a_window(xdo))
                return false;
            for (int i = 0; i < notches; ++i)
                if (xdo_click_window(xdo, CURRENTWINDOW, up ? 4 : 5) != XDO_SUCCESS)
                    return false;
            return true;
        });
    }

    std::expected<void, std::string> click(double x, double y) override {
        return with_xdo([&](xdo_t* xdo) {
            if (xdo_move_mouse(xdo, static_cast<int>(x), static_cast<int>(y), 0) != XDO_SUCCESS)
                return false;
            bool down = xdo_mouse_down(xdo, CURRENTWINDOW, 1) == XDO_SUCCESS;
            std::this_thread::sleep_for(kClickWait);
            bool up = xdo_mouse_up(xdo, CURRENTWINDOW, 1) == XDO_SUCCESS;
            std::this_thread::sleep_for(kClickWait);
            return down && up;
        });
    }

private:
    // One connection per call; calls one after another, so two tools never mix their keys.
    template <typename Fn>
    std::expected<void, std::string> with_xdo(Fn fn) {
        std::lock_guard lock(m_mutex);
        xdo_t* xdo = xdo_new(nullptr);
        if (!xdo)
            return std::unexpected("The display can't be reached.");
        bool ok = fn(xdo);
        xdo_free(xdo);
        if (!ok)
            return std::unexpected("The display refused the input.");
        return {};
    }

    std::mutex m_mutex;
};

}  // namespace

std::shared_ptr<Input> make_input() {
    return std::make_shared<XdoInput>();
}

}  // namespace pimu::platform::x11
