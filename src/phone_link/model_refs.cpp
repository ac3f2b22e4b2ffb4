/*
 * Parses model references and filters lists of them. valid_models keeps an entry only if
 * parse_model_ref accepts it, so both apply the same rules.
 */
#include "phone_link/model_refs.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace pimu::phone_link::chat_backend {

namespace {

bool is_control(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

}  // namespace

std::optional<ModelRef> parse_model_ref(std::string_view text) {
    // Only the first slash splits: "openrouter/meta/llama-3" gives the provider "openrouter" and
    // the model "meta/llama-3".
    auto slash = text.find('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    auto provider = text.substr(0, slash);
    if (std::find(provider_ids.begin(), provider_ids.end(), provider) == provider_ids.end())
        return std::nullopt;
    std::string model = text::trim_lossy(text.substr(slash + 1));
    auto scalars = text::decode(model);
    if (scalars.empty() || scalars.size() > max_model_chars || std::any_of(scalars.begin(), scalars.end(), is_control))
        return std::nullopt;
    return ModelRef{std::string(provider), std::move(model)};
}

std::vector<std::string> valid_models(const std::vector<std::string>& models) {
    std::vector<std::string> kept;
    for (const auto& m : models) {
        if (kept.size() >= max_models)
            break;
        // Duplicates are compared by their original text, so "ollama/x" and "ollama/ x" both stay
        // although they parse to the same model.
        if (parse_model_ref(m) && std::find(kept.begin(), kept.end(), m) == kept.end())
            kept.push_back(m);
    }
    return kept;
}

}  // namespace pimu::phone_link::chat_backend
