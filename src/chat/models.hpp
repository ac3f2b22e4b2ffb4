// The models a user can pick for a chat provider (the chat_models command): a fixed list for the
// Claude Code and Codex command-line tools, and the live list of the Anthropic API, of an
// OpenAI-compatible cloud service or of a local model server. Nothing is kept between calls.
//
// Every list is read on the calling thread (a task of the blocking pool), with the settings copied
// once at its start.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "chat/chat.hpp"
#include "pages/commands.hpp"

namespace pimu::local_chat {
struct SecretAccess;
}

namespace pimu::models {

using Json = nlohmann::ordered_json;

// One choice: the id the settings store and the providers send, the name shown, and a short
// description (left out of the JSON when empty).
struct ModelEntry {
    std::string id;
    std::string label;
    std::string detail;
    bool operator==(const ModelEntry&) const = default;
};

// {"id", "label"[, "detail"]} per entry, in order.
[[nodiscard]] Json to_json(const std::vector<ModelEntry>& entries);

// The fixed lists, details in the user's language.
[[nodiscard]] std::vector<ModelEntry> claude_code_models();
[[nodiscard]] std::vector<ModelEntry> codex_models();

inline constexpr std::size_t max_reply_bytes = 8'388'608;
inline constexpr std::size_t max_error_bytes = 65'536;

struct Timing {
    std::chrono::seconds anthropic{10};
    std::chrono::seconds cloud{15};
    std::chrono::seconds local{5};
};

// A cloud service as its model list needs it.
struct CloudService {
    std::string_view id;
    std::string_view name;  // shown in error texts
    std::string_view base_url;
    std::string_view secret;
    std::string_view models_path;
    std::span<const std::string_view> left_out;  // model-id fragments that are not chat models
};
// "openai", "google", "openrouter" (exact ids), or null.
[[nodiscard]] const CloudService* cloud_service(std::string_view id);

// What the lists take from elsewhere: a managed state that start-up registers, with the Claude
// Code warm-up pointed at the Claude Code provider's warm slot. Tests point the addresses at
// loopback servers.
struct Sources {
    // The Anthropic Messages endpoint, or why the override of it is unusable.
    std::function<std::expected<std::string, std::string>()> messages_url;
    // The base address of a cloud service.
    std::function<std::string(const CloudService&)> cloud_base_url;
    // The claude and codex programs, or nothing when not installed.
    std::function<std::optional<std::filesystem::path>()> find_claude;
    std::function<std::optional<std::filesystem::path>()> locate_codex;
    // Starts a warm Claude Code session for the model without waiting for it.
    std::function<void(const std::string& model)> prewarm;
    Timing timing;
};
// The program's sources (claude::messages_url, each row's own address, the program lookups)
// with `prewarm` as the warm-up.
[[nodiscard]] Sources program_sources(std::function<void(const std::string& model)> prewarm);

// The list for one provider id (compared exactly), or the error text the page shows. The keys
// come from `secrets`.
[[nodiscard]] std::expected<std::vector<ModelEntry>, std::string> list_models(const chat::ChatSettings& settings,
                                                                              std::string_view provider,
                                                                              const Sources& sources,
                                                                              const local_chat::SecretAccess& secrets);

// chat_models {provider} → [ModelEntry...], through the application's Sources (the program's,
// without a warm-up, when it has none).
commands::Result chat_models(commands::Call& call);

}  // namespace pimu::models

namespace pimu::claude {
// Each element of "data" that is an object with a text "id": that id, labelled with its
// "display_name" when that is a text; in the reply's order. No "data" array: an empty list.
[[nodiscard]] std::vector<models::ModelEntry> parse_model_list(const nlohmann::ordered_json& reply);
[[nodiscard]] std::optional<models::ModelEntry> model_entry(const nlohmann::ordered_json& element);
}  // namespace pimu::claude

namespace pimu::openai_compat {
// An entry of a cloud list while it is sorted.
struct ListedModel {
    models::ModelEntry entry;
    std::int64_t created = 0;  // seconds; 0 when unknown
    bool free = false;         // OpenRouter only
};
[[nodiscard]] std::optional<ListedModel> model_entry(const models::CloudService& row,
                                                     const nlohmann::ordered_json& element);
// Free models first, then by lower-cased label (bytes ascending); ties keep the reply's order.
void openrouter_order(std::vector<ListedModel>& list);
// The filtered entries in the row's order: OpenRouter's order, OpenAI newest first, Google as replied.
[[nodiscard]] std::vector<models::ModelEntry> parse_model_list(const models::CloudService& row,
                                                               const nlohmann::ordered_json& reply);
}  // namespace pimu::openai_compat

namespace pimu::local_chat {
// One entry per id, labelled with the id, without detail.
[[nodiscard]] std::vector<models::ModelEntry> model_entries(const std::vector<std::string>& ids);
}  // namespace pimu::local_chat
