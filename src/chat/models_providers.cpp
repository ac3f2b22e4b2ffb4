#include "chat/models_providers.hpp"

#include <optional>
#include <string>

#include <curl/curl.h>

#include "chat/claude.hpp"
#include "chat/openai_compat.hpp"

namespace pimu::models {

namespace {

struct Url {
    CURLU* handle = curl_url();
    Url() = default;
    Url(const Url&) = delete;
    Url& operator=(const Url&) = delete;
    ~Url() { curl_url_cleanup(handle); }

    CURLUcode set(std::string_view url) {
        return curl_url_set(handle, CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME);
    }
    std::optional<std::string> get(CURLUPart part) const {
        char* out = nullptr;
        if (curl_url_get(handle, part, &out, 0) != CURLUE_OK || !out)
            return std::nullopt;
        std::string s(out);
        curl_free(out);
        return s;
    }
};

std::string parser_message(CURLUcode code) {
    return curl_url_strerror(code);
}

}  // namespace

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
    Url url;
    if (auto rc = url.set(messages_url); rc != CURLUE_OK)
        return std::unexpected(parser_message(rc));
    std::string path = url.get(CURLUPART_PATH).value_or("");
    while (path.ends_with("/messages"))
        path.resize(path.size() - std::string_view("/messages").size());
    path += "/models";
    curl_url_set(url.handle, CURLUPART_PATH, path.c_str(), 0);
    curl_url_set(url.handle, CURLUPART_QUERY, "limit=100", 0);
    curl_url_set(url.handle, CURLUPART_FRAGMENT, nullptr, 0);
    auto out = url.get(CURLUPART_URL);
    if (!out)
        return std::unexpected(parser_message(CURLUE_MALFORMED_INPUT));
    return *out;
}

}  // namespace providers

}  // namespace pimu::models
