// The hosted services that speak the OpenAI chat-completions protocol (OpenAI, Google AI,
// OpenRouter): one table row per service and one turn runner for all of them. Also what every
// network chat provider shares: the message inside an API error reply, the access to keys, tools
// and the chat's stop, and the reading of a dropped file.
//
// Turns block the calling thread (the chat_send task); the replies are not streamed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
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

namespace pimu::openai_compat {

using Json = nlohmann::ordered_json;

// ---- shared by the network providers ----------------------------------------------------------

// The user-facing message inside an API error reply: "/error/message", then a text "error", then
// "message", then "/0/error/message"; otherwise the body trimmed and cut to 200 characters.
[[nodiscard]] std::string api_error_message(std::string_view body);

// The parsed reply of an API call, or why there is none: the failed send ("Network error: …"), a
// status outside 2xx (the text `status_error` makes of the status and the reply's error message),
// an unreadable body, or one that is not JSON ("Bad API response: …").
[[nodiscard]] std::expected<Json, std::string> read_json_reply(
    std::expected<net::Response, std::string> response,
    const std::function<std::string(long status, const std::string& detail)>& status_error);

// What the network providers take from the rest of the program. The defaults are the program's
// own; tests hand in their own key store and tool executor.
struct Ports {
    // The stored secret of that name, none when absent.
    std::function<std::optional<std::string>(std::string_view name)> read_secret;
    // Whether the agent's tools may be offered (asked once per turn).
    std::function<bool()> tools_enabled;
    // Starts one tool call through the tool executor; the result arrives in the future.
    std::function<std::future<agent::ToolResult>(const App& app, std::string name, Json args)> run_tool;
};
[[nodiscard]] Ports default_ports();

// How long a request may wait for its reply and how often a wait looks at the chat's stop.
struct Timing {
    std::chrono::seconds request{90};
    std::chrono::milliseconds stop_poll{25};
};

inline constexpr std::size_t max_reply_bytes = 8'388'608;
inline constexpr std::size_t max_error_bytes = 65'536;
inline constexpr int max_tool_exchanges = 8;
inline constexpr std::uintmax_t max_inline_text_bytes = 200'000;

// chat::STOP_REQUESTED, read by the network providers during a turn: a turn clears it when it
// begins and ends at once, saving nothing, when it is set meanwhile.
[[nodiscard]] bool stop_requested();
void begin_stoppable_turn();
// The text of a turn ended by the user's stop.
[[nodiscard]] std::string stopped_text();

// Waits for a tool call's result, giving up when the chat's stop is set.
[[nodiscard]] std::optional<agent::ToolResult> wait_for_tool(std::future<agent::ToolResult> pending,
                                                             std::chrono::milliseconds poll);

// The file name's extension, lower-cased: what follows the last dot of the path's last component;
// empty without a dot or when the path is not valid UTF-8.
[[nodiscard]] std::string file_extension(const std::string& path);
// The whole file, or none when it cannot be read.
[[nodiscard]] std::optional<std::string> read_whole_file(const std::string& path);
// The file's size from the file system, following links.
[[nodiscard]] std::optional<std::uintmax_t> file_size(const std::string& path);

// ---- the hosted services ------------------------------------------------------------------------

struct CloudProvider {
    std::string id;
    std::string display_name;
    std::string base_url;
    std::string secret_name;
    std::string models_path;
    std::string default_model;
    std::vector<std::string> excluded_model_fragments;
    std::string token_limit_key;
};

// The three rows: openai, google, openrouter, in that order.
[[nodiscard]] const std::vector<CloudProvider>& cloud_providers();
// The row whose id equals `id` exactly, or null.
[[nodiscard]] const CloudProvider* cloud_provider(std::string_view id);

// The base without trailing slashes, "/", and the path without leading slashes; the URL parser's
// message when the base or the result does not parse.
[[nodiscard]] std::expected<std::string, std::string> join_base_url(std::string_view base, std::string_view path);

// The text for a reply whose status is not 2xx.
[[nodiscard]] std::string status_error(const CloudProvider& row, long status, std::string_view detail);

// One POST of `body` to the row's "chat/completions": the parsed reply or the error text.
[[nodiscard]] std::expected<Json, std::string> post_chat_completions(const CloudProvider& row, std::string_view key,
                                                                     const Json& body, const Timing& timing = {});

// The runner of the hosted services. The rows (and so their base addresses) are given at
// construction; the program uses cloud_providers().
class CloudChat {
public:
    explicit CloudChat(std::vector<CloudProvider> rows = cloud_providers(), Ports ports = default_ports(),
                       Timing timing = {});

    // One whole turn for the request's provider id; on success the turn has been saved.
    [[nodiscard]] chat::TurnResult run(const chat::TurnRequest& request) const;

    [[nodiscard]] const CloudProvider* row(std::string_view id) const;

private:
    std::vector<CloudProvider> m_rows;
    Ports m_ports;
    Timing m_timing;
};

// The user message of a turn and its text without the attachment: the content is the text, or
// [image part, text part] when an image goes with the question.
[[nodiscard]] Json user_message(bool first_turn, const std::optional<chat::ChatContext>& context,
                                std::string_view question);

// The program's runner (cloud_providers(), the program's ports).
[[nodiscard]] chat::TurnResult run_openai_compat_turn(const chat::TurnRequest& request);

// Registers the runner of the hosted services with the chat.
void install();

}  // namespace pimu::openai_compat
