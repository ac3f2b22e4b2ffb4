// The hosted services that speak the OpenAI chat-completions protocol (OpenAI, Google AI,
// OpenRouter): one table row per service and one turn runner for all of them.
//
// Turns block the calling thread (the chat_send task); the replies are not streamed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "chat/api_turn.hpp"
#include "chat/chat.hpp"

namespace pimu::openai_compat {

using Json = nlohmann::ordered_json;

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

// One POST of `body` to the row's "chat/completions": the parsed reply or the error text. `stop`
// ends it early (net::Request::stop).
[[nodiscard]] std::expected<Json, std::string> post_chat_completions(const CloudProvider& row, std::string_view key,
                                                                     const Json& body,
                                                                     const api_turn::Timing& timing = {},
                                                                     std::function<bool()> stop = {});

// The runner of the hosted services. The rows (and so their base addresses) are given at
// construction; the program uses cloud_providers().
class CloudChat {
public:
    explicit CloudChat(std::vector<CloudProvider> rows = cloud_providers(),
                       api_turn::Ports ports = api_turn::default_ports(), api_turn::Timing timing = {});

    // One whole turn for the request's provider id; on success the turn has been saved.
    [[nodiscard]] chat::TurnResult run(const chat::TurnRequest& request) const;

    [[nodiscard]] const CloudProvider* row(std::string_view id) const;

private:
    std::vector<CloudProvider> m_rows;
    api_turn::Ports m_ports;
    api_turn::Timing m_timing;
};

// The user message of a turn and its text without the attachment: the content is the text, or
// [image part, text part] when an image goes with the question.
[[nodiscard]] Json user_message(bool first_turn, const std::optional<chat::ChatContext>& context,
                                std::string_view question);

// The program's provider of the hosted services: a CloudChat of cloud_providers() and the
// program's ports.
[[nodiscard]] chat::Provider provider();

}  // namespace pimu::openai_compat
