/*
 * Turns text, key combinations, scrolling and clicks into requests on two routes. Keys become a
 * list of strokes that press_strokes plays on a virtual keyboard; pointer actions become one
 * comma-joined string of seat commands for sway. Both kinds of method build the whole request
 * before sending it, and the pointer ones first check that sway answers.
 */
#include "platform/linux/wlr_input.hpp"

#include <cmath>

#include <fmt/format.h>

#include "core/text.hpp"
#include "platform/linux/keysyms.hpp"
#include "platform/linux/sway_ipc.hpp"
#include "platform/linux/wlr_keyboard.hpp"

namespace pimu::platform::wlr {

namespace {

constexpr std::string_view kNoPointer = "Scrolling and clicking aren't available on this desktop.";

class Input final : public platform::Input {
public:
    std::expected<std::size_t, std::string> type_text(std::string_view text, const StopCheck& stop) override {
        // The loop has no step of its own: text::next moves i past the character it returns. With
        // one stroke for each, the count returned is of characters, not bytes.
        std::vector<Stroke> strokes;
        for (std::size_t i = 0; i < text.size();)
            strokes.push_back({{}, keysyms::of_char(text::next(text, i))});
        return press_strokes(strokes, stop);
    }
    std::expected<void, std::string> press(const std::vector<std::string>& combos) override {
        // All names are looked up before anything is pressed, so an unknown third combination
        // leaves the first two unsent as well.
        std::vector<Stroke> strokes;
        for (const auto& combo : combos) {
            auto keys = keysyms::of_combo(combo);
            if (!keys)
                return std::unexpected("There is no key called “" + combo + "”.");
            // The last symbol is the key and those before it are held around it: ctrl+shift+t
            // holds two and presses t. The list must not be empty.
            std::uint32_t key = keys->back();
            keys->pop_back();
            strokes.push_back({std::move(*keys), key});
        }
        if (auto pressed = press_strokes(strokes); !pressed)
            return std::unexpected(pressed.error());
        return {};
    }
    std::expected<void, std::string> scroll(int notches, bool up) override {
        if (!sway::reachable())
            return std::unexpected(std::string(kNoPointer));
        // The wheel turns where the pointer is: over the middle of the window in front.
        auto all = sway::views();
        if (!all)
            return std::unexpected(all.error());
        // Points into the list in `all`, which therefore has to outlive it.
        const Rect* front = nullptr;
        for (const auto& v : *all)
            if (v.focused)
                front = &v.rect;
        if (!front)
            return std::unexpected("No window is in front to scroll.");
        // A window at 100,50 of size 800x600 puts the pointer at 500,350.
        std::string commands = fmt::format("seat - cursor set {} {}", std::lround(front->x + front->w / 2),
                                           std::lround(front->y + front->h / 2));
        // sway turns a press of button 4 or 5 into one notch of the wheel.
        for (int i = 0; i < notches; ++i)
            commands += fmt::format(", seat - cursor press {}", up ? "button4" : "button5");
        return sway::command(commands);
    }
    // Move, press and release travel in a single command string, in that order, so the button goes
    // down at the new position.
    std::expected<void, std::string> click(double x, double y) override {
        if (!sway::reachable())
            return std::unexpected(std::string(kNoPointer));
        return sway::command(
            fmt::format("seat - cursor set {} {}, seat - cursor press button1, seat - cursor release "
                        "button1",
                        std::lround(x), std::lround(y)));
    }
};

}  // namespace

std::shared_ptr<platform::Input> make_input() {
    return std::make_shared<Input>();
}

}  // namespace pimu::platform::wlr
