// The agent's view of the window in front as text: read_screen walks its accessibility tree and
// answers a numbered list of what can be clicked (buttons, links, text boxes, tabs, menus, check
// boxes...); click_on then presses an item by its number or its name. The list of the last
// reading stays with the reader (one per application, a managed state) until the next reading.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tools.hpp"
#include "platform/accessibility.hpp"
#include "platform/input.hpp"

namespace pimu::agent::ax {

// The answer of every accessibility tool when the bus cannot be reached.
inline constexpr std::string_view kNoAccessibility =
    "Pimu can't reach the desktop's accessibility bus: turn on assistive technologies in the system settings.";

// The kind word of a clickable role ("AXButton" → "button"); none for every other role.
[[nodiscard]] std::optional<std::string_view> role_kind(std::string_view role);

// An attribute as text trimmed at both ends; none when missing or blank.
[[nodiscard]] std::optional<std::string> string_attribute(platform::AxElement& element, std::string_view name);

struct ScreenItem {
    std::shared_ptr<platform::AxElement> element;
    std::string role;
    std::string name;   // at most 80 characters, or "(text box)"
    std::string value;  // never a password field's
};

// Bounds of one walk: long web pages have far more elements than a model can use.
struct WalkLimits {
    int visits = 4000;
    int depth = 40;
    std::size_t items = 120;
};

// Appends the clickable items under `element` (itself included) in document order.
void collect_items(const std::shared_ptr<platform::AxElement>& element, int depth, int& visits,
                   std::vector<ScreenItem>& items, const WalkLimits& limits = {});

// What a click does besides pressing: the overlay points at the target (and waits for its glide)
// and hears that the click comes.
struct Pointing {
    std::function<void(std::string_view label, const platform::Rect& frame)> point_at;
    std::function<void()> clicking;
};

class ScreenReader {
public:
    // "App: …\nWindow: …\n" and the numbered items, or why there are none.
    ToolResult read_screen(platform::Accessibility& access);
    // `target` is "3", "#3" or a name (trimmed). A pointer click at the item's centre when it has
    // no press action of its own; `input` may be null (no pointer to click with). Where frames are
    // not on the screen the item takes the focus instead, or the answer says why it can't be clicked.
    ToolResult click_on(platform::Accessibility& access, platform::Input* input, std::string_view target,
                        const Pointing& pointing = {});

private:
    std::mutex m_mutex;  // held only to copy or replace the list
    std::vector<ScreenItem> m_items;
};

// The item a name picks: the first equal to it, else the first starting with it, else the first
// containing it, compared lower-cased. None for an empty name.
[[nodiscard]] std::optional<std::size_t> find_by_name(const std::vector<ScreenItem>& items, std::string_view name);

}  // namespace pimu::agent::ax
