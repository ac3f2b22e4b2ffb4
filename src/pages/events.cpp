/*
 * Checks an event's name, then hands the payload to the shell as JSON text, for one window or for
 * all of them. A refused name returns its error before the payload is serialized.
 */
#include "pages/events.hpp"

#include <cctype>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "platform/shell.hpp"

namespace pimu::events {

bool valid_name(std::string_view event) {
    if (event.empty())
        return false;
    // Bytes are read as unsigned char because std::isalnum is undefined for negative values, which
    // plain char can hold for non-ASCII bytes.
    for (unsigned char c : event)
        if (!(std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_'))
            return false;
    return true;
}

std::expected<void, std::string> emit_to(platform::Shell& shell, std::string_view label, std::string_view event,
                                         const Json& payload) {
    if (!valid_name(event))
        return std::unexpected("invalid event name: " + std::string(event));
    shell.deliver_to(label, event, json::dump(payload));
    return {};
}

std::expected<void, std::string> emit_all(platform::Shell& shell, std::string_view event, const Json& payload) {
    if (!valid_name(event))
        return std::unexpected("invalid event name: " + std::string(event));
    shell.deliver_all(event, json::dump(payload));
    return {};
}

}  // namespace pimu::events

namespace pimu::island {

void emit_to_island(platform::Shell& shell, std::string_view event, std::string text) {
    (void)events::emit_to(shell, "island", event, events::Json(std::move(text)));
}

}  // namespace pimu::island
