// Model references as the settings keep them for phone chat: a provider id, "/" and the model's
// name ("ollama/llama3.2", "openrouter/meta/llama-3"). The list a phone may chat with is kept
// clean: only references that parse, each once, at most 50.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pimu::phone_link::chat_backend {

inline constexpr std::array<std::string_view, 7> provider_ids{
    "anthropic", "openai", "google", "openrouter", "ollama", "lmstudio", "custom",
};
inline constexpr std::size_t max_models = 50;
inline constexpr std::size_t max_model_chars = 200;

struct ModelRef {
    std::string provider, model;
    bool operator==(const ModelRef&) const = default;
};

// The provider before the first "/" (exact, one of provider_ids) and the model after it, trimmed:
// not empty, at most 200 characters, no control character. None for anything else.
[[nodiscard]] std::optional<ModelRef> parse_model_ref(std::string_view text);

// The entries that parse, in their order and with their own text, each text once, the first 50.
[[nodiscard]] std::vector<std::string> valid_models(const std::vector<std::string>& models);

}  // namespace pimu::phone_link::chat_backend
