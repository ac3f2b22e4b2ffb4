// What every chat provider that calls a model API itself shares (Anthropic, the hosted services,
// the local servers): the reading of an API reply and of the message inside an error reply, the
// access to keys and tools, and the reading of a dropped file.
//
// Turns block the calling thread (the chat_send task).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/tools.hpp"
#include "chat/chat.hpp"
#include "core/net.hpp"

namespace pimu {
class App;
}

namespace pimu::api_turn {

using Json = nlohmann::ordered_json;

inline constexpr std::size_t max_reply_bytes = 8'388'608;
inline constexpr std::size_t max_error_bytes = 65'536;
inline constexpr int max_tool_exchanges = 8;
inline constexpr std::uintmax_t max_inline_text_bytes = 200'000;

// The text at a JSON pointer of `value`, or null when there is none or it is not a text.
[[nodiscard]] const Json* text_at(const Json& value, const char* pointer);

// The user-facing message inside an API error reply: "/error/message", then a text "error", then
// "message", then "/0/error/message"; otherwise the body trimmed and cut to 200 characters.
[[nodiscard]] std::string api_error_message(std::string_view body);

// The parsed reply of an API call, or why there is none: the failed send ("Network error: …"), a
// status outside 2xx (the text `status_error` makes of the status and the reply's error message),
// an unreadable body, or one that is not JSON ("Bad API response: …").
[[nodiscard]] std::expected<Json, std::string> read_json_reply(
    std::expected<net::Response, std::string> response,
    const std::function<std::string(long status, const std::string& detail)>& status_error);

// What the providers take from the rest of the program. The defaults are the program's own; tests
// hand in their own key store and tool executor.
struct Ports {
    // The secret of that name in the turn's application's store, none when absent.
    std::function<std::optional<std::string>(const App& app, std::string_view name)> read_secret;
    // Whether the agent's tools may be offered to the turn's application (asked once per turn).
    std::function<bool(const App& app)> tools_enabled;
    // Starts one tool call through the tool executor; the result arrives in the future.
    std::function<std::future<agent::ToolResult>(const App& app, std::string name, Json args)> run_tool;
};
[[nodiscard]] Ports default_ports();

// How long a request may wait for its reply.
struct Timing {
    std::chrono::seconds request{90};
};

// The network stop of a turn whose caller may give up partway (see chat::TurnRequest::cancelled):
// asked while a request waits, it answers true once the flag is set. Empty without a flag.
[[nodiscard]] std::function<bool()> stop_when(const std::atomic<bool>* cancelled);
// Whether the caller gave up; the turn then ends with `cancelled_error`, saving nothing.
[[nodiscard]] inline bool given_up(const std::atomic<bool>* cancelled) {
    return cancelled && cancelled->load();
}
inline constexpr std::string_view cancelled_error = "cancelled";

// Waits for a tool call's result. The chat's stop does not reach these providers: a stopped
// island drops the turn's answer, while the turn runs to its end and is saved; the agent's own stop
// makes the executor refuse the calls that follow.
[[nodiscard]] agent::ToolResult wait_for_tool(std::future<agent::ToolResult> pending);

// One call the model asked for, as its reply carries it, and what running it gave.
struct ToolRun {
    const Json& call;
    agent::ToolResult result;
    std::optional<std::string> picture;  // see_screen's picture (JPEG, Base64), when it took one
};

// How one API writes the tool exchange; the loop that runs it is `exchange_tools`.
struct ToolWire {
    // The calls the reply asks for, or none when the reply ends the exchange.
    std::function<std::optional<std::vector<Json>>(const Json& reply)> calls;
    std::function<std::string(const Json& call)> name;
    std::function<Json(const Json& call)> arguments;
    // Appends the model's turn and the results to the request's messages.
    std::function<void(Json& messages, const Json& reply, std::vector<ToolRun>& runs)> append;
};

// Sends the request and, while the model asks for tools (and `tools` is on), runs them through
// `ports.run_tool`, writes the results into body["messages"] and sends again, at most
// `max_tool_exchanges` times. The last reply, the failed send, or `cancelled_error` once the caller
// gave up.
[[nodiscard]] std::expected<Json, std::string> exchange_tools(
    const App& app, const Ports& ports, bool tools, const std::atomic<bool>* cancelled, Json& body,
    const std::function<std::expected<Json, std::string>(const Json& body)>& send, const ToolWire& wire);

// The file name's extension, lower-cased: what follows the last dot of the path's last component;
// empty without a dot or when the path is not valid UTF-8.
[[nodiscard]] std::string file_extension(const std::string& path);
// The media type of a picture a request can carry, by its extension; none for other files.
[[nodiscard]] std::optional<std::string_view> image_media_type(std::string_view extension);

// The largest dropped picture and PDF a request carries whole: the APIs refuse more, and the copy
// in memory (Base64 and JSON on top) stays bounded.
inline constexpr std::uintmax_t max_image_bytes = 5'000'000;
inline constexpr std::uintmax_t max_document_bytes = 24'000'000;
// Why the dropped file a turn's first question carries cannot go with it (a picture, or with
// `documents` a PDF, larger than its limit), in the person's language; none when it can.
[[nodiscard]] std::optional<std::string> too_big_to_send(bool first_turn,
                                                         const std::optional<chat::ChatContext>& context,
                                                         bool documents);
// The whole file when it holds at most `limit` bytes; none when it cannot be read or holds more.
[[nodiscard]] std::optional<std::string> read_whole_file(const std::string& path, std::uintmax_t limit);
// The file's size from the file system, following links.
[[nodiscard]] std::optional<std::uintmax_t> file_size(const std::string& path);

}  // namespace pimu::api_turn
