// Questions to an accessible object that libatspi asks one round trip at a time, asked here
// straight on its bus connection: an element's role, name, description and child count go out
// together and are awaited together, so the application's main loop answers them in one turn
// instead of four. Call with the reader's lock held, as every libatspi call.
#pragma once

#include <atspi/atspi.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/accessibility.hpp"

namespace pimu::platform::atspi {

// The Accessible interface's properties a walk reads on every element. A property the
// application did not answer stays empty.
struct Basics {
    std::optional<std::string> name, description;
    std::optional<int> child_count;
};

struct Identity {
    std::optional<AtspiRole> role;  // none when not asked or not answered
    std::optional<Basics> basics;   // none when the application did not answer at all
};

// Sends GetRole (when `with_role`) and the properties' GetAll before awaiting either answer.
[[nodiscard]] Identity ask_identity(AtspiAccessible* accessible, bool with_role);

// What a clickable element's line is made of besides its names: its frame on the screen, its
// placeholder (the "placeholder-text" attribute) and its text. Each is empty when not asked,
// not answered or not there.
struct ItemParts {
    std::optional<Rect> frame;
    std::optional<std::string> placeholder, text;
};

using Ref = std::shared_ptr<AtspiAccessible>;

// Takes over a reference libatspi handed out (null stays null).
[[nodiscard]] Ref hold(AtspiAccessible* a);

// How a question came back: answered, refused with an error (the application has no such
// question), or not answered in time.
enum class Heard { answer, refusal, nothing };

struct Children {
    Heard heard = Heard::nothing;
    std::vector<Ref> refs;  // in their order; a gone child is left out
};

// Up to `count` of the element's children matching `rule`, its first ones or those after
// `after`, in one Collection question awaited alone.
[[nodiscard]] Children ask_children(AtspiAccessible* accessible, AtspiAccessible* after, AtspiMatchRule* rule,
                                    int count);

// The element's child number `index`, awaited alone; none in `refs` when it is gone.
[[nodiscard]] Children ask_child_at(AtspiAccessible* accessible, int index);

// Whether the element's state set holds `state`; none when the application did not answer.
[[nodiscard]] std::optional<bool> ask_state(AtspiAccessible* accessible, AtspiStateType state);

// Sends GetExtents and, when asked, GetAttributes and GetText before awaiting any answer.
[[nodiscard]] ItemParts ask_item_parts(AtspiAccessible* accessible, bool placeholder, bool text);

// The names of the element's actions, in their order; none when the application did not answer.
[[nodiscard]] std::optional<std::vector<std::string>> ask_action_names(AtspiAccessible* accessible);

// Runs the element's action number `index`, its answer awaited alone for up to `limit`: nothing
// else the bus brings meanwhile is handled, so a late answer is one the application gave late.
[[nodiscard]] Pressed ask_action(AtspiAccessible* accessible, int index, std::chrono::milliseconds limit);

// Asks the element to take the focus, its answer awaited alone for up to `limit`; true when the
// application said it took it.
[[nodiscard]] bool ask_grab_focus(AtspiAccessible* accessible, std::chrono::milliseconds limit);

}  // namespace pimu::platform::atspi
