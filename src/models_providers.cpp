/*
 * Checks and builds the addresses of model services, turns their failures into texts for the user,
 * and asks local servers for their models. Addresses pass through libcurl's URL parser, wrapped in
 * Url, while stored keys and replies are read as JSON. For a local server, local_server_for picks
 * the setting, key_for_server releases a key only for the matching address, and list_local_models
 * sends the request and filters the answer. Failures come back as std::expected errors or an empty
 * optional, and no state is kept between calls.
 */
#include "models_providers.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <system_error>

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/text.hpp"
#include "agents.hpp"
#include "claude.hpp"
#include "data_dir.hpp"
#include "json.hpp"
#include "net.hpp"
#include "procs.hpp"
#include "secrets.hpp"

namespace pimu::models {

namespace {

namespace text = agent::text;

// Owns one libcurl URL handle. Copying is deleted because two owners would free the same handle
// twice.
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
        // A part that the URL does not have comes back as an error code, which becomes nullopt
        // here. On success libcurl allocates the text, so it is copied and then released with
        // curl_free.
        if (curl_url_get(handle, part, &out, 0) != CURLUE_OK || !out)
            return std::nullopt;
        std::string s(out);
        curl_free(out);
        return s;
    }
};

std::string parser_message(CURLUcode code) { return curl_url_strerror(code); }

std::string without_trailing_slashes(std::string s) {
    while (!s.empty() && s.back() == '/')
        s.pop_back();
    return s;
}

// A key goes only over https or to this computer.
bool key_allowed_for(const std::string& address) {
    return address.starts_with("https://") || net::is_loopback_url(address);
}

std::string unreachable_error(const std::string& address) {
    return chat::translate("Cannot reach {url}. Is the server running?", {{"url", without_trailing_slashes(address)}});
}

bool is_chat_model(std::string_view id) {
    std::string lower = text::lower(id);
    // Matches anywhere in the lowercased id, so "Nomic-Embed-Text" is left out through "embed".
    // These are ids of models that do not chat, such as embedding and reranking models.
    for (std::string_view fragment : {"embed", "bge-", "all-minilm", "clip", "rerank"})
        if (lower.find(fragment) != std::string::npos)
            return false;
    return true;
}

}  // namespace

namespace providers {

// "401 Unauthorized"; "<code> <unknown status code>" for a code without a phrase.
std::string status_text(long status) { return claude::status_text(status); }

// The message inside an API error reply: "/error/message", "error", "message", "/0/error/message"
// (the first that is a text), else the trimmed body cut to 200 characters.
std::string api_error_message(std::string_view body) {
    std::string textual = agents::lossy_utf8(body);
    if (auto doc = json::parse(textual)) {
        // The pointer leads into doc, so each use copies the text out before doc is destroyed.
        auto text_at = [&](const Json& v) -> const std::string* { return v.is_string() ? &v.get_ref<const std::string&>() : nullptr; };
        const Json& d = *doc;
        if (d.is_object()) {
            // An error object without a text message does not end the search:
            // {"error":{"code":5},"message":"busy"} falls through to the outer "message" and gives
            // "busy".
            if (auto e = d.find("error"); e != d.end()) {
                if (e->is_object())
                    if (auto m = e->find("message"); m != e->end())
                        if (auto* s = text_at(*m))
                            return *s;
                if (auto* s = text_at(*e))
                    return *s;
            }
            if (auto m = d.find("message"); m != d.end())
                if (auto* s = text_at(*m))
                    return *s;
        } else if (d.is_array() && !d.empty() && d[0].is_object()) {
            if (auto e = d[0].find("error"); e != d[0].end() && e->is_object())
                if (auto m = e->find("message"); m != e->end())
                    if (auto* s = text_at(*m))
                        return *s;
        }
    }
    // Reached when the body is not JSON, such as an HTML error page, or is JSON with no text in
    // the known places.
    return std::string(text::prefix(text::trim(textual), 200));
}

// The texts of a cloud service's error statuses.
std::string status_error(const CloudService& row, long status, const std::string& detail) {
    std::string name(row.name);
    switch (status) {
    case 401:
    case 403:
        // The reply's detail is left out for a refused key; the other cases include it.
        return chat::translate("{name} rejected the API key ({status}). Check it in Settings.",
                               {{"name", name}, {"status", std::to_string(status)}});
    case 402:
        return chat::translate("{name}: not enough credits (402). {detail}", {{"name", name}, {"detail", detail}});
    case 404:
        return chat::translate("{name}: model not found (404). Pick another one above the chat box. {detail}",
                               {{"name", name}, {"detail", detail}});
    case 429:
        return chat::translate("{name} rate limit reached (429): {detail}", {{"name", name}, {"detail", detail}});
    default:
        return fmt::format("{} {}: {}", name, status, detail);
    }
}

// The base address and the path with exactly one slash between them, checked by the parser.
std::expected<std::string, std::string> join_base_url(std::string_view base, std::string_view path) {
    Url check;
    if (auto rc = check.set(base); rc != CURLUE_OK)
        return std::unexpected(parser_message(rc));
    while (!base.empty() && base.back() == '/')
        base.remove_suffix(1);
    while (!path.empty() && path.front() == '/')
        path.remove_prefix(1);
    std::string joined = std::string(base) + "/" + std::string(path);
    Url url;
    if (auto rc = url.set(joined); rc != CURLUE_OK)
        return std::unexpected(parser_message(rc));
    return joined;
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
    // Replaces any query the endpoint had; the null on the next call removes the fragment.
    curl_url_set(url.handle, CURLUPART_QUERY, "limit=100", 0);
    curl_url_set(url.handle, CURLUPART_FRAGMENT, nullptr, 0);
    auto out = url.get(CURLUPART_URL);
    if (!out)
        return std::unexpected(parser_message(CURLUE_MALFORMED_INPUT));
    return *out;
}

// The results hold string literals rather than the caller's id, because LocalServer keeps views
// that must outlive the argument. The address is copied as stored, without normalizing, and an
// unknown id gives nullopt.
std::optional<LocalServer> local_server_for(const chat::ChatSettings& settings, std::string_view id) {
    if (id == "ollama")
        return LocalServer{"ollama", "Ollama", settings.ollama_url};
    if (id == "lmstudio")
        return LocalServer{"lmstudio", "LM Studio", settings.lmstudio_url};
    if (id == "custom")
        return LocalServer{"custom", "OpenAI-compatible server", settings.custom_url, true};
    return std::nullopt;
}

// A server address as typed, checked and brought to one form: http or https, no user or password,
// loopback hosts as 127.0.0.1, no trailing "/api" or "/v1", no query or fragment.
std::expected<std::string, std::string> normalize_server_url(std::string_view typed) {
    std::string trimmed(text::trim(typed));
    if (trimmed.empty())
        return std::unexpected(chat::translate("Enter the server address first."));
    std::string candidate = trimmed.find("://") == std::string::npos ? "http://" + trimmed : trimmed;
    auto invalid = [&] { return chat::translate("Not a valid address: {address}", {{"address", trimmed}}); };
    Url url;
    if (url.set(candidate) != CURLUE_OK)
        return std::unexpected(invalid());
    std::string scheme = text::lower(url.get(CURLUPART_SCHEME).value_or(""));
    if (scheme != "http" && scheme != "https")
        return std::unexpected(chat::translate("The address must start with http:// or https://."));
    if (url.get(CURLUPART_USER) || url.get(CURLUPART_PASSWORD))
        return std::unexpected(chat::translate("Leave the user name and password out of the address."));
    auto host = url.get(CURLUPART_HOST);
    if (!host || host->empty())
        return std::unexpected(invalid());
    // Gives every loopback spelling the same text, so that equal servers compare equal. The port
    // and path stay in the handle.
    if (net::is_loopback_url(candidate))
        curl_url_set(url.handle, CURLUPART_HOST, "127.0.0.1", 0);
    std::string path = url.get(CURLUPART_PATH).value_or("");
    auto strip_slashes = [&] {
        while (!path.empty() && path.back() == '/')
            path.pop_back();
    };
    strip_slashes();
    if (path.ends_with("/api")) {
        path.resize(path.size() - 4);
        strip_slashes();
    }
    if (path.ends_with("/v1")) {
        path.resize(path.size() - 3);
        strip_slashes();
    }
    curl_url_set(url.handle, CURLUPART_PATH, path.empty() ? "/" : path.c_str(), 0);
    curl_url_set(url.handle, CURLUPART_QUERY, nullptr, 0);
    curl_url_set(url.handle, CURLUPART_FRAGMENT, nullptr, 0);
    auto out = url.get(CURLUPART_URL);
    if (!out)
        return std::unexpected(invalid());
    return *out;
}

// The custom server's stored key, when it was stored for exactly this address.
std::optional<std::string> key_for_server(const std::string& address) {
    auto stored = secrets::read_secret("openai-compatible-key");
    if (!stored)
        return std::nullopt;
    auto doc = json::parse(*stored);
    if (!doc)
        return std::nullopt;
    const Json* url = nullptr;
    const Json* key = nullptr;
    // Two stored shapes are accepted: an object with "url" and "key", or a list of exactly the
    // address and the key. Any other shape leaves both pointers null and gives no key.
    if (doc->is_object() && doc->contains("url") && doc->contains("key")) {
        url = &(*doc)["url"];
        key = &(*doc)["key"];
    } else if (doc->is_array() && doc->size() == 2) {
        url = &(*doc)[0];
        key = &(*doc)[1];
    }
    if (!url || !key || !url->is_string() || !key->is_string())
        return std::nullopt;
    if (!key_allowed_for(address) || url->get<std::string>() != without_trailing_slashes(address) ||
        key->get_ref<const std::string&>().empty())
        return std::nullopt;
    return key->get<std::string>();
}

std::expected<std::vector<std::string>, std::string> list_local_models(const std::optional<std::string>& key,
                                                                       const std::string& address,
                                                                       std::chrono::seconds limit) {
    std::string url = without_trailing_slashes(address) + "/v1/models";
    auto client = net::http_client(url, limit);
    if (!client)
        return std::unexpected(client.error());
    // Without a key the header still carries a bearer token, the fixed word "ollama".
    auto response = client->send({.method = "GET", .url = url, .headers = {{"Authorization", "Bearer " + key.value_or("ollama")}}, .body = {}});
    if (!response)
        return std::unexpected(unreachable_error(address));
    long status = response->status();
    // A refused key gets its own text because the server did answer; other statuses outside 200 to
    // 299 are reported like a failed connection.
    if (status == 401 || status == 403)
        return std::unexpected(chat::translate("The server refused the key. Check it, then connect again."));
    if (status < 200 || status > 299)
        return std::unexpected(unreachable_error(address));
    // Caps how much of a reply is accepted. The response is moved away here, so its status has to
    // be read before this.
    auto body = net::read_body_limited(std::move(*response), max_reply_bytes);
    if (!body)
        return std::unexpected(body.error());
    auto reply = json::parse(*body);
    // Valid JSON of another shape means that something else answers at this address, so it counts
    // as unreachable.
    if (!reply || !reply->is_object() || !reply->contains("data") || !(*reply)["data"].is_array())
        return std::unexpected(unreachable_error(address));
    std::vector<std::string> ids;
    // Entries without a text id are skipped rather than failing the list. A server with no chat
    // models gives an empty list, which is a success.
    for (const auto& element : (*reply)["data"])
        if (element.is_object())
            if (auto id = element.find("id"); id != element.end() && id->is_string() && is_chat_model(id->get_ref<const std::string&>()))
                ids.push_back(id->get<std::string>());
    return ids;
}

}  // namespace providers

}  // namespace pimu::models
