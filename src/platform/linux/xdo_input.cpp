#include "platform/linux/xdo_input.hpp"

extern "C" {
#include <xdo.h>
}

#include <chrono>
#include <mutex>
#include <thread>

namespace pimu::platform::x11 {

namespace {

using namespace std::chrono_literals;

// Between two keys: a client needs a moment to take a changed key mapping in.
constexpr useconds_t kKeyDelay = 12000;
constexpr auto kClickWait = 30ms;  // after a button's press and after its release

class XdoInput final : public Input {
public:
    std::expected<void, std::string> type_text(std::string_view text) override {
        return with_xdo([&](xdo_t* xdo) {
            std::string copy(text);
            return xdo_enter_text_window(xdo, CURRENTWINDOW, copy.c_str(), kKeyDelay) == XDO_SUCCESS;
        });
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
