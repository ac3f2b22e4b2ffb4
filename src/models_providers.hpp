// What the model lists share with the chat providers: the error texts of the APIs, the address
// helpers, the local servers' settings, key and model list, and the lookup of the command-line
// programs. Used only by models.cpp.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models.hpp"

namespace pimu::models::providers {

// "401 Unauthorized"; the code and "<unknown status code>" for a code without a standard phrase.
[[nodiscard]] std::string status_text(long status);
// The message inside an API error reply: "/error/message", "error", "message", "/0/error/message"
// (the first that is a text), else the trimmed body cut to 200 characters.
[[nodiscard]] std::string api_error_message(std::string_view body);
// A cloud service's text for an error status (translated for 401, 402, 403, 404 and 429).
[[nodiscard]] std::string status_error(const CloudService& row, long status, const std::string& detail);
// The base address and the path with one slash between them; the parser's message when either
// does not parse.
[[nodiscard]] std::expected<std::string, std::string> join_base_url(std::string_view base, std::string_view path);
// The Anthropic model list beside the Messages endpoint: its path without trailing "/messages"
// parts, then "/models", and the query limit=100.
[[nodiscard]] std::expected<std::string, std::string> anthropic_models_url(std::string_view messages_url);

// A local model server as the settings describe it.
struct LocalServer {
    std::string_view id;
    std::string_view name;  // English; translated where shown
    std::string address;    // the setting as stored
    bool custom = false;    // only the custom server has a stored key
};
[[nodiscard]] std::optional<LocalServer> local_server_for(const chat::ChatSettings& settings, std::string_view id);
// The typed address checked and brought to one form (http or https, no user, loopback hosts as
// 127.0.0.1, no trailing "/api" or "/v1", no query); the error is the user's text.
[[nodiscard]] std::expected<std::string, std::string> normalize_server_url(std::string_view typed);
// The custom server's stored key when it was stored for exactly this address, over https or loopback.
[[nodiscard]] std::optional<std::string> key_for_server(const std::string& address);
// The server's chat model ids in its order, or the user's error text.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> list_local_models(
    const std::optional<std::string>& key, const std::string& address, std::chrono::seconds limit);

}  // namespace pimu::models::providers
