#include "agent/tools_input.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "agent/agent.hpp"
#include "agent/keys.hpp"
#include "core/text.hpp"

namespace pimu::agent::mac {

namespace {
constexpr const char* kPasswordFocused = "A password box has the focus: Pimu never types there.";

bool is_password_box(platform::AxElement& element) {
    return element.role() == "AXSecureTextField" || element.subrole() == "AXSecureTextField";
}

// The user's stop reaches a text being typed between two of its keys, on every desktop's
// keyboard: a long text would otherwise go on being typed after the user asked for the stop.
bool stop_requested() {
    return STOP_REQUESTED.load(std::memory_order_acquire);
}
}  // namespace

ToolResult type_text(platform::Accessibility* access, platform::Input* input, std::string_view text,
                     const ax::Pointing& pointing) {
    auto focused = access ? access->focused_element() : nullptr;
    if (focused && is_password_box(*focused))
        return ToolResult::fail(kPasswordFocused);
    if (focused && pointing.point_at && access->frames_on_screen())
        if (auto frame = focused->frame())
            pointing.point_at("Typing…", *frame);
    if (text.empty())
        return ToolResult::fail("Nothing to type.");
    if (input) {
        auto done = input->type_text(text, stop_requested);
        if (done && *done < text::length(text))
            return ToolResult::fail(
                fmt::format("The user stopped you while you typed: {} of the text's {} characters went in, the "
                            "rest was not typed. Stop now.",
                            *done, text::length(text)));
        if (done)
            return ToolResult::ok("Typed it.");
        // A keyboard that refuses the text (characters its layout lacks) leaves the box's own
        // editing, where there is one. A box clicked just before may not have reached the bus as
        // focused yet: it is waited for rather than the text refused.
        if (!focused && access)
            focused = access->settled_focused_element();
        if (focused && is_password_box(*focused))
            return ToolResult::fail(kPasswordFocused);
        if (!focused || !focused->insert_text(text))
            return ToolResult::fail(done.error());
        return ToolResult::ok("Typed it.");
    }
    // Without the desktop's keyboard the focused box takes the text through its own editing.
    if (!focused)
        return ToolResult::fail(std::string(kNoTypingPlace));
    if (!focused->insert_text(text))
        return ToolResult::fail(
            "The focused place takes no text from Pimu on this desktop: click a text box first (click_on).");
    return ToolResult::ok("Typed it.");
}

ToolResult press_keys(platform::Input& input, std::string_view keys) {
    auto press = keys::parse(keys);
    if (!press)
        return ToolResult::fail("Which keys?");
    if (auto done = input.press(keys::combinations(*press)); !done)
        return ToolResult::fail(done.error());
    return ToolResult::ok("Done.");
}

}  // namespace pimu::agent::mac

namespace pimu::agent::ax {

ToolResult scroll(platform::Input& input, std::string_view direction, std::int64_t amount) {
    int notches = static_cast<int>(std::clamp<std::int64_t>(amount, 1, 20));
    bool up = direction == "up";
    if (!input.scroll(notches, up))
        return ToolResult::fail("Couldn't scroll.");
    return ToolResult::ok(fmt::format("Scrolled {}.", up ? "up" : "down"));
}

}  // namespace pimu::agent::ax
