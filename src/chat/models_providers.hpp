// What the model lists need beside the chat providers' own helpers: status texts in the cloud
// services' words and the address of Anthropic's model list. Used only by models.cpp.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/models.hpp"

namespace pimu::models::providers {

// "401 Unauthorized"; the code and "<unknown status code>" for a code without a standard phrase.
[[nodiscard]] std::string status_text(long status);
// A cloud service's text for an error status (translated for 401, 402, 403, 404 and 429).
[[nodiscard]] std::string status_error(const CloudService& row, long status, const std::string& detail);
// The Anthropic model list beside the Messages endpoint: its path without trailing "/messages"
// parts, then "/models", and the query limit=100.
[[nodiscard]] std::expected<std::string, std::string> anthropic_models_url(std::string_view messages_url);

}  // namespace pimu::models::providers
