// The Anthropic Messages provider: one chat turn as one or more POSTs to the Messages endpoint,
// with the API's own web search, the agent's tools for up to eight exchanges, and dropped images,
// PDFs and text files sent along on the first turn. Replies are not streamed.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "chat/api_turn.hpp"
#include "chat/chat.hpp"

namespace pimu::claude {

using Json = nlohmann::ordered_json;

// The Messages endpoint (NIMBAR_ANTHROPIC_BASE_URL or the API's own), resolved once per process;
// an unusable override is the error, which every turn and Anthropic model list then fails with.
[[nodiscard]] const std::expected<std::string, std::string>& messages_url();

// "401 Unauthorized", "429 Too Many Requests", "529 <unknown status code>".
[[nodiscard]] std::string status_text(long status);

// One POST to the Messages endpoint: the parsed reply or the error text. `stop` ends it early
// (net::Request::stop).
[[nodiscard]] std::expected<Json, std::string> post_messages(const std::string& url, std::string_view key,
                                                             const Json& body, const api_turn::Timing& timing = {},
                                                             std::function<bool()> stop = {});

// The content blocks of a turn's user message: on the first turn the dropped file's blocks and
// its name, or the front window's line; last the question.
[[nodiscard]] Json user_content(bool first_turn, const std::optional<chat::ChatContext>& context,
                                std::string_view question);

class AnthropicChat {
public:
    // `messages_url` is where every request of a turn goes; the program uses messages_url().
    explicit AnthropicChat(std::string messages_url, api_turn::Ports ports = api_turn::default_ports(),
                           api_turn::Timing timing = {});

    // One whole turn; on success it has been saved.
    [[nodiscard]] chat::TurnResult run(const chat::TurnRequest& request) const;

private:
    std::string m_url;
    api_turn::Ports m_ports;
    api_turn::Timing m_timing;
};

// The program's provider: an AnthropicChat of messages_url() (or its error) and the program's ports.
[[nodiscard]] chat::Provider provider();

}  // namespace pimu::claude
