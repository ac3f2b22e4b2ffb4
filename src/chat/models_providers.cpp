#include "chat/models_providers.hpp"

#include <optional>
#include <string>

#include "chat/claude.hpp"
#include "chat/openai_compat.hpp"
#include "core/net.hpp"

namespace pimu::models {

namespace providers {

std::string status_text(long status) {
    return claude::status_text(status);
}

std::string status_error(const CloudService& row, long status, const std::string& detail) {
    openai_compat::CloudProvider named;
    named.display_name = std::string(row.name);
    return openai_compat::status_error(named, status, detail);
}

// The Anthropic model list next to the Messages endpoint: the path without its trailing
// "/messages" parts, then "/models", and the query limit=100.
std::expected<std::string, std::string> anthropic_models_url(std::string_view messages_url) {
    net::Url url;
    if (auto parsed = url.parse(messages_url); !parsed)
        return std::unexpected(parsed.error());
    std::string path = url.get(net::Url::Part::Path).value_or("");
    while (path.ends_with("/messages"))
        path.resize(path.size() - std::string_view("/messages").size());
    path += "/models";
    url.set(net::Url::Part::Path, path);
    url.set(net::Url::Part::Query, "limit=100");
    url.clear(net::Url::Part::Fragment);
    return url.get(net::Url::Part::Whole);
}

}  // namespace providers

}  // namespace pimu::models
