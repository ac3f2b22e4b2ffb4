#include "platform/linux/wlr_input.hpp"

#include <cmath>

#include <fmt/format.h>

#include "platform/linux/helper_program.hpp"
#include "platform/linux/sway_ipc.hpp"

namespace pimu::platform::wlr {

namespace {

using linux_desktop::Helper;
using linux_desktop::run_helper;

// A long text goes out in one go; a busy compositor may still take a while over it.
constexpr std::chrono::seconds kTypeLimit{60};
constexpr std::string_view kNoPointer = "Scrolling and clicking aren't available on this desktop.";

std::expected<void, std::string> wtype(std::vector<std::string> args) {
    args.insert(args.begin(), "wtype");
    Helper h = run_helper(args, kTypeLimit);
    if (!h.ok)
        return std::unexpected(h.why);
    return {};
}

// wtype's names of the modifiers; none for a name it does not take.
std::optional<std::string_view> wtype_modifier(std::string_view name) {
    if (name == "super")
        return "logo";
    if (name == "ctrl" || name == "alt" || name == "shift")
        return name;
    return std::nullopt;
}

class Input final : public platform::Input {
public:
    std::expected<void, std::string> type_text(std::string_view text) override {
        // After "--" every argument is text, even one starting with "-".
        return wtype({"--", std::string(text)});
    }
    std::expected<void, std::string> press(const std::vector<std::string>& combos) override {
        std::vector<std::string> args;
        for (const auto& combo : combos) {
            auto one = wtype_arguments(combo);
            args.insert(args.end(), one.begin(), one.end());
        }
        return wtype(std::move(args));
    }
    std::expected<void, std::string> scroll(int notches, bool up) override {
        if (!sway::reachable())
            return std::unexpected(std::string(kNoPointer));
        // The wheel turns where the pointer is: over the middle of the window in front.
        auto all = sway::views();
        if (!all)
            return std::unexpected(all.error());
        const Rect* front = nullptr;
        for (const auto& v : *all)
            if (v.focused)
                front = &v.rect;
        if (!front)
            return std::unexpected("No window is in front to scroll.");
        std::string commands = fmt::format("seat - cursor set {} {}", std::lround(front->x + front->w / 2),
                                           std::lround(front->y + front->h / 2));
        // sway turns a press of button 4 or 5 into one notch of the wheel.
        for (int i = 0; i < notches; ++i)
            commands += fmt::format(", seat - cursor press {}", up ? "button4" : "button5");
        return sway::command(commands);
    }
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

std::vector<std::string> wtype_arguments(std::string_view combination) {
    // The key comes last; every piece before it is a modifier (the key itself is never "+": the
    // combinations name it "U002B").
    std::vector<std::string> held;
    std::size_t at;
    while ((at = combination.find('+')) != std::string_view::npos) {
        if (auto m = wtype_modifier(combination.substr(0, at)))
            held.emplace_back(*m);
        combination.remove_prefix(at + 1);
    }
    std::vector<std::string> args;
    for (const auto& m : held)
        args.insert(args.end(), {"-M", m});
    args.insert(args.end(), {"-k", std::string(combination)});
    for (auto it = held.rbegin(); it != held.rend(); ++it)
        args.insert(args.end(), {"-m", *it});
    return args;
}

std::shared_ptr<platform::Input> make_input() {
    return std::make_shared<Input>();
}

}  // namespace pimu::platform::wlr
