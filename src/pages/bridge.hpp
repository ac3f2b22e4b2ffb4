// The back-end side of the page bridge: what a page's message means, where it goes, and the rule
// that every invoke is answered exactly once. The desktop shell only moves the message text in and
// the reply out; everything that can be decided without a web view is decided here.
//
// A page posts one of two envelopes (JSON objects):
//   {"cmd": "<command>", "args": {...}}                          invoke a command; "args" may be absent
//   {"emit": "<window label>", "event": "<name>", "payload": v}   send an event to another window's pages
// The label of the window the message came from is never read from the message.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "platform/shell.hpp"

namespace pimu::bridge {

struct Invoke {
    std::string command;
    std::string args_json;  // always a JSON object
};

struct Emit {
    std::string label;
    std::string event;
    std::string payload_json;
};

using Message = std::variant<Invoke, Emit>;

[[nodiscard]] std::expected<Message, std::string> decode(std::string_view message_json);

// Wraps `reply` so that it runs at most once, and runs once with `unanswered` when every copy is
// dropped without having been called (a command body that lost its reply must not hang the page).
[[nodiscard]] platform::ReplyFn exactly_once(platform::ReplyFn reply, platform::Reply unanswered);

// Decodes a message that arrived from a page of window `label` and carries it out: an invoke goes
// to `handler` (or fails when there is none), an emit is delivered through `shell` and answered
// null. A malformed message is answered with an error. `reply` is called exactly once.
void route(platform::Shell& shell, const platform::InvokeHandler& handler, std::string label,
           std::string_view message_json, platform::ReplyFn reply);

}  // namespace pimu::bridge
