// Events to the pages: the one way a back-end part pushes something to a page.
// Sending never fails the sender; a bad name is refused and nothing is delivered.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace pimu::platform {
class Shell;
}

namespace pimu::events {

using Json = nlohmann::ordered_json;

// Letters, digits and - / : _ only.
[[nodiscard]] bool valid_name(std::string_view event);

// The payload reaches the page as JSON; a null Json is "no payload".
std::expected<void, std::string> emit_to(platform::Shell& shell, std::string_view label, std::string_view event,
                                         const Json& payload);
std::expected<void, std::string> emit_all(platform::Shell& shell, std::string_view event, const Json& payload);

}  // namespace pimu::events

namespace pimu::island {

// Sends `event` with a text payload to the window "island"; reports nothing back.
void emit_to_island(platform::Shell& shell, std::string_view event, std::string text);

}  // namespace pimu::island
