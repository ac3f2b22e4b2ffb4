// Questions to an accessible object that libatspi asks one round trip at a time, asked here
// straight on its bus connection: an element's role, name, description and child count go out
// together and are awaited together, so the application's main loop answers them in one turn
// instead of four. Call with the reader's lock held, as every libatspi call.
#pragma once

#include <atspi/atspi.h>

#include <optional>
#include <string>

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

}  // namespace pimu::platform::atspi
