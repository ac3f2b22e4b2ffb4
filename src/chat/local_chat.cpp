/*
 * Turns a provider id and the user's settings into a server address and a key, then posts one chat
 * request there and reads the answer as it streams in. Addresses go through normalize_server_url
 * before use, because the stored key is matched against that exact spelling. A turn runs in a
 * fixed order: resolve server, address and model, get the turn's start from the chat, send, split
 * the body into lines, collect the pieces, and hand the cleaned answer to finish_turn. Failures
 * come back as text for the user. LocalChat keeps only its secrets and timing, so everything about
 * a running turn lives in local variables.
 */
#include "chat/local_chat.hpp"

#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "chat/api_turn.hpp"
#include "core/i18n_key.hpp"
#include "core/json.hpp"
#include "core/net.hpp"
#include "core/secrets.hpp"
#include "core/text.hpp"
#include "pages/events.hpp"

namespace pimu::local_chat {

namespace {

// One entry holds the custom server's address and key together, so storing a new key also replaces
// the address it belongs to.
constexpr std::string_view key_secret = "openai-compatible-key";
constexpr std::string_view placeholder_key = "ollama";  // the Ollama kind's id, sent when there is no key

// Without white space at the end.
std::string trim_end(std::string text) {
    while (!text.empty()) {
        unsigned char last = static_cast<unsigned char>(text.back());
        if (last < 0x80) {
            // ASCII is handled here one byte at a time, which covers the "\r\n" left on a stream
            // line.
            if (!text::is_white_space(last))
                break;
            text.pop_back();
            continue;
        }
        // The last character has several bytes. Step back over continuation bytes (10xxxxxx) to
        // its first byte, so that it is judged and removed whole: for E3 80 80 (U+3000), start
        // moves back two bytes and the resize drops all three.
        std::size_t start = text.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        std::u32string scalar = text::decode(std::string_view(text).substr(start));
        // Bytes that do not decode to exactly one character end the trimming and stay in the text.
        if (scalar.size() != 1 || !text::is_white_space(scalar[0]))
            break;
        text.resize(start);
    }
    return text;
}

// "/v1//" becomes "/v1", and "/" becomes empty; callers that need a root path put the slash back
// themselves.
std::string strip_trailing_slashes(std::string path) {
    while (!path.empty() && path.back() == '/')
        path.pop_back();
    return path;
}

}  // namespace

SecretAccess secret_access(const App& app) {
    // The store lives as long as the application's states; the access keeps them.
    auto held = app.states().get_or_make<secrets::Secrets>();
    return {[held](std::string_view name) { return held->store().read_secret(name); },
            [held](std::string_view name, std::string_view value) { return held->store().write_secret(name, value); }};
}

// ---- addresses ----------------------------------------------------------------------------------

std::expected<std::string, std::string> normalize_server_url(std::string_view input) {
    std::string trimmed = text::trim_lossy(input);
    if (trimmed.empty())
        return std::unexpected(chat::translate("Enter the server address first."));
    // The scheme has to be added before parsing, since in "localhost:11434" the part before the
    // colon could be read as a scheme. The error text below still shows what the user typed.
    std::string text = trimmed.find("://") == std::string::npos ? "http://" + trimmed : trimmed;
    auto invalid = [&] {
        return std::unexpected(chat::translate("Not a valid address: {address}", {{"address", trimmed}}));
    };

    net::Url url;
    if (!url.parse(text))
        return invalid();
    std::string scheme = text::ascii_lower(url.get(net::Url::Part::Scheme).value_or(""));
    if (scheme != "http" && scheme != "https")
        return std::unexpected(chat::translate("The address must start with http:// or https://."));
    if (url.get(net::Url::Part::User) || url.get(net::Url::Part::Password))
        return std::unexpected(chat::translate("Leave the user name and password out of the address."));
    auto host = url.get(net::Url::Part::Host);
    if (!host || host->empty())
        return invalid();
    if (net::is_loopback_url(text))
        url.set(net::Url::Part::Host, "127.0.0.1");
    else
        url.set(net::Url::Part::Host, text::ascii_lower(*host));

    // Slashes are stripped again after each suffix, so "/v1/" ends as "/" and "/proxy/v1" as
    // "/proxy". The order matters: "/v1/api" loses both parts, while "/api/v1" loses only "/v1"
    // and keeps "/api". The request paths add "v1/..." themselves, so a suffix left here would
    // appear twice.
    std::string path = strip_trailing_slashes(url.get(net::Url::Part::Path).value_or(""));
    if (path.ends_with("/api"))
        path = strip_trailing_slashes(path.substr(0, path.size() - 4));
    if (path.ends_with("/v1"))
        path = strip_trailing_slashes(path.substr(0, path.size() - 3));
    if (path.empty())
        path = "/";
    url.set(net::Url::Part::Path, path);
    // Request paths are appended to the end of this address, which a query or fragment would
    // spoil.
    url.clear(net::Url::Part::Query);
    url.clear(net::Url::Part::Fragment);
    auto written = url.get(net::Url::Part::Whole, true);
    if (!written)
        return invalid();
    return *written;
}

// Guards both ends of a key's life: set_key refuses to store one for a plain http server
// elsewhere, and key_for_server checks again before handing one out. An address that does not
// parse gets no key.
bool key_allowed_for(std::string_view address) {
    net::Url url;
    std::string text(address);
    if (!url.parse(text))
        return false;
    return text::ascii_lower(url.get(net::Url::Part::Scheme).value_or("")) == "https" || net::is_loopback_url(text);
}

std::string without_trailing_slashes(std::string_view address) {
    return strip_trailing_slashes(std::string(address));
}

// Every mismatch gives no key rather than an error, so the request then goes out with the
// placeholder.
std::optional<std::string> key_for_server(std::string_view address, const SecretAccess& secrets) {
    auto stored = secrets.read(key_secret);
    if (!stored)
        return std::nullopt;
    // With exceptions switched off, broken JSON gives a discarded value, which is neither an
    // object nor an array and so falls through to "no key".
    Json parsed = Json::parse(*stored, nullptr, false);
    const Json* url = nullptr;
    const Json* key = nullptr;
    if (parsed.is_object()) {
        auto u = parsed.find("url");
        auto k = parsed.find("key");
        if (u != parsed.end() && k != parsed.end()) {
            url = &*u;
            key = &*k;
        }
    } else if (parsed.is_array() && parsed.size() == 2) {
        // A two-element array is accepted as well, address first and key second; set_key writes
        // the object form.
        url = &parsed[0];
        key = &parsed[1];
    }
    if (!url || !key || !url->is_string() || !key->is_string())
        return std::nullopt;
    // The stored address has no trailing slash, so the asked one is stripped before comparing. The
    // comparison is exact: another port or path on the same host does not get the key. An empty
    // stored key counts as none.
    if (!key_allowed_for(address) || url->get_ref<const std::string&>() != without_trailing_slashes(address) ||
        key->get_ref<const std::string&>().empty())
        return std::nullopt;
    return key->get<std::string>();
}

std::expected<void, std::string> set_key(std::string_view url, std::string_view key, const SecretAccess& secrets) {
    auto address = normalize_server_url(url);
    if (!address)
        return std::unexpected(address.error());
    if (!key_allowed_for(*address))
        return std::unexpected(chat::translate("A key is only sent over https, or to a server on this computer."));
    Json stored = Json::object();
    stored["url"] = without_trailing_slashes(*address);
    // Trimming removes white space picked up when pasting. A blank key is still written, and since
    // key_for_server treats it as none, this is how a key is forgotten.
    stored["key"] = text::trim_lossy(key);
    return secrets.write(key_secret, json::dump(stored));
}

// The address is passed on as the settings hold it; require_local_server checks it later. Only
// "custom" reads the secret store.
std::optional<LocalServer> local_server_for(const chat::ChatSettings& settings, std::string_view provider_id,
                                            const SecretAccess& secrets) {
    if (provider_id == "ollama")
        return LocalServer{"ollama", "Ollama", settings.ollama_url, std::nullopt};
    if (provider_id == "lmstudio")
        return LocalServer{"lmstudio", "LM Studio", settings.lmstudio_url, std::nullopt};
    if (provider_id == "custom") {
        std::optional<std::string> key;
        // A bad address only means no key here. The server is still returned, so that the caller
        // can report what is wrong with the address.
        if (auto address = normalize_server_url(settings.custom_url))
            key = key_for_server(*address, secrets);
        // The name is only marked for translation here and translated when require_local_server
        // puts it into a message.
        return LocalServer{"custom", std::string(i18n::mark_key("OpenAI-compatible server")), settings.custom_url,
                           std::move(key)};
    }
    return std::nullopt;
}

std::expected<std::string, std::string> require_local_server(const LocalServer& server) {
    // Blank is tested first because normalize_server_url would answer it with a different text,
    // one that does not name the server.
    if (text::trim_lossy(server.address).empty())
        return std::unexpected(chat::translate("Connect {name} in Settings → Local models first.",
                                               {{"name", chat::translate(server.display_name)}}));
    return normalize_server_url(server.address);
}

std::string join_url(std::string_view base, std::string_view path) {
    while (!base.empty() && base.back() == '/')
        base.remove_suffix(1);
    while (!path.empty() && path.front() == '/')
        path.remove_prefix(1);
    return std::string(base) + "/" + std::string(path);
}

std::string unreachable_error(std::string_view address) {
    return chat::translate("Cannot reach {url}. Is the server running?", {{"url", without_trailing_slashes(address)}});
}

// ---- the user's text ------------------------------------------------------------------------------

namespace {

// How much of `bytes` is valid UTF-8, and whether what follows is only an unfinished character
// at the very end.
struct Utf8Check {
    std::size_t valid_up_to = 0;
    bool unfinished_at_end = false;
};

// Walks the bytes one character at a time and stops at the start of the first one that is wrong or
// incomplete. "a" followed by E2 82 gives {1, true}, because the third byte is missing; "a"
// followed by FF gives {1, false}.
Utf8Check check_utf8(std::string_view bytes) {
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    while (i < n) {
        unsigned char c = byte(i);
        std::size_t length = 0;
        // Allowed range of the second byte; some first bytes narrow it below. E0 and F0 raise the
        // lower end to rule out overlong forms, ED lowers the upper end to rule out surrogates,
        // and F4 lowers it to stop at U+10FFFF.
        unsigned char lo = 0x80, hi = 0xBF;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0)
                lo = 0xA0;
            if (c == 0xED)
                hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0)
                lo = 0x90;
            if (c == 0xF4)
                hi = 0x8F;
        } else {
            // Stray continuation bytes, C0, C1 and everything from F5 up cannot start a character.
            return {i, false};
        }
        for (std::size_t k = 1; k < length; ++k) {
            if (i + k >= n)
                return {i, true};
            unsigned char next = byte(i + k);
            unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
            if (next < min || next > max)
                return {i, false};
        }
        i += length;
    }
    return {n, false};
}

// Gives nothing for a file that cannot be read, is empty or is not UTF-8; the question then
// carries the file's name alone.
std::optional<std::string> file_head_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    // A character takes at most four bytes, so 96,000 bytes are enough for the 24,000 characters
    // kept below.
    std::string bytes(max_file_read_bytes, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A file shorter than the buffer sets the end and fail flags, which is normal here; only bad()
    // means a real read error. gcount() then gives the true length.
    if (in.bad())
        return std::nullopt;
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    // A full buffer alone does not prove that more follows: a file of exactly 96,000 bytes fills
    // it without being cut, so the size is asked too.
    bool cut = bytes.size() == max_file_read_bytes && api_turn::file_size(path).value_or(0) > max_file_read_bytes;
    Utf8Check check = check_utf8(bytes);
    if (check.valid_up_to != bytes.size()) {
        // The read limit can fall inside a character, so an unfinished one at the end is dropped.
        // Invalid bytes elsewhere mark the file as not text.
        if (!check.unfinished_at_end)
            return std::nullopt;
        bytes.resize(check.valid_up_to);
    }
    if (bytes.empty())
        return std::nullopt;
    std::string kept = text::first_scalars(bytes, max_file_chars);
    if (cut || kept.size() < bytes.size())
        kept += "\n[truncated]";
    return kept;
}

}  // namespace

std::string question_with_file_text(bool first_turn, const std::optional<chat::ChatContext>& context,
                                    std::string_view question) {
    // Later turns send the bare question, so the file is read once per conversation start and not
    // on each turn.
    if (!first_turn || !context)
        return std::string(question);
    std::string part;
    if (const auto* file = std::get_if<chat::FileContext>(&*context)) {
        part = "File: " + file->name;
        std::string extension = api_turn::file_extension(file->path);
        // Files with these extensions are named but not opened.
        static constexpr std::string_view binary[] = {"jpeg", "jpg", "png", "gif", "webp", "pdf"};
        if (std::find(std::begin(binary), std::end(binary), extension) == std::end(binary))
            if (auto text = file_head_text(file->path))
                part += "\nFile contents:\n" + *text;
    } else {
        part = chat::context_line(std::get<chat::WindowContext>(*context));
    }
    return part + "\n\n" + std::string(question);
}

// The order is the conversation's order: system prompt, earlier messages, then the new question
// last.
Json request_body(std::string_view model, std::string_view system_prompt, const std::vector<Json>& view,
                  const Json& user_message) {
    Json system = Json::object();
    system["role"] = "system";
    system["content"] = std::string(system_prompt);
    Json messages = Json::array();
    messages.push_back(std::move(system));
    for (const Json& m : view)
        messages.push_back(m);
    messages.push_back(user_message);
    Json body = Json::object();
    body["model"] = std::string(model);
    body["messages"] = std::move(messages);
    body["stream"] = true;
    body["max_tokens"] = 4096;
    return body;
}

// ---- the stream ---------------------------------------------------------------------------------

StreamLine parse_stream_line(std::string_view line) {
    if (line.size() <= 4 || !line.starts_with("data:"))
        return {};
    std::string rest = text::trim_lossy(line.substr(5));  // the end was trimmed already
    if (rest == "[DONE]")
        return {};
    Json value = Json::parse(rest, nullptr, false);
    if (value.is_discarded())
        return {};
    // An error is looked for before content, so an event carrying both ends the turn. The pointer
    // lookups tolerate missing levels, so {"choices":[]} simply gives Nothing.
    if (Json::json_pointer p("/error/message"); value.contains(p) && value.at(p).is_string())
        return {StreamLine::Kind::Error, value.at(p).get<std::string>()};
    // Only the first choice is read: {"choices":[{"delta":{"content":"Hi"}}]} gives the piece
    // "Hi".
    if (Json::json_pointer p("/choices/0/delta/content"); value.contains(p) && value.at(p).is_string())
        return {StreamLine::Kind::Piece, value.at(p).get<std::string>()};
    return {};
}

std::string strip_think_tags(std::string_view text) {
    static constexpr std::string_view open = "<think>", close = "</think>";
    std::string kept;
    std::string_view rest = text;
    for (;;) {
        std::size_t start = rest.find(open);
        if (start == std::string_view::npos)
            break;
        // The first closing tag after the opening one ends the part, so nesting is not counted:
        // "<think>a<think>b</think>c" leaves "c".
        std::size_t end = rest.find(close, start + open.size());
        if (end == std::string_view::npos)
            break;
        kept.append(rest.substr(0, start));
        rest.remove_prefix(end + close.size());
    }
    kept.append(rest);
    return std::string(text::trim(kept));
}

std::string visible_text(std::string_view text) {
    std::string stripped = strip_think_tags(text);
    // Closed parts are gone by now, so a tag found here has no end yet. While the answer "Hi
    // <think>wor" is arriving, the island gets "Hi".
    std::size_t open = stripped.find("<think>");
    if (open == std::string::npos)
        return stripped;
    return std::string(text::trim(std::string_view(stripped).substr(0, open)));
}

// Matches fragments anywhere in the lower-cased id, so "Nomic-Embed-Text" is left out because of
// "embed".
bool is_chat_model(std::string_view id) {
    std::string l = text::ascii_lower(id);
    for (std::string_view fragment : {"embed", "bge-", "all-minilm", "clip", "rerank"})
        if (l.find(fragment) != std::string::npos)
            return false;
    return true;
}

// ---- model lists and the commands ---------------------------------------------------------------

std::expected<std::vector<std::string>, std::string> list_local_models(const std::optional<std::string>& key,
                                                                       std::string_view address, const Timing& timing) {
    std::string url = join_url(address, "v1/models");
    auto client = net::http_client(url, timing.model_list);
    if (!client)
        return std::unexpected(client.error());
    net::Request request;
    request.url = url;
    // The header is sent even without a key, with the placeholder in its place.
    request.headers = {{"Authorization", "Bearer " + (key ? *key : std::string(placeholder_key))}};
    auto response = client->send(request);
    if (!response)
        return std::unexpected(unreachable_error(address));
    // The status has to be read before the body, because reading the body moves the response away.
    long status = response->status();
    if (status == 401 || status == 403)
        return std::unexpected(chat::translate("The server refused the key. Check it, then connect again."));
    if (status < 200 || status > 299)
        return std::unexpected(unreachable_error(address));
    auto body = net::read_body_limited(std::move(*response), max_list_bytes);
    if (!body)
        return std::unexpected(body.error());
    Json parsed = Json::parse(*body, nullptr, false);
    auto data = parsed.is_object() ? parsed.find("data") : parsed.end();
    // A reply of another shape is reported like an unreachable server. An empty "data" array is no
    // error and gives an empty list.
    if (parsed.is_discarded() || !parsed.is_object() || data == parsed.end() || !data->is_array())
        return std::unexpected(unreachable_error(address));
    std::vector<std::string> ids;
    for (const Json& entry : *data) {
        // Odd entries are skipped one by one, so a single bad one does not cost the whole list.
        if (!entry.is_object())
            continue;
        auto id = entry.find("id");
        if (id != entry.end() && id->is_string() && is_chat_model(id->get_ref<const std::string&>()))
            ids.push_back(id->get<std::string>());
    }
    return ids;
}

std::optional<std::string> default_address(std::string_view provider) {
    if (provider == "lmstudio")
        return "http://127.0.0.1:1234";
    if (provider == "ollama") {
        // The variable's text is returned as it stands, perhaps without a scheme; connect
        // normalises it afterwards.
        if (const char* host = std::getenv("OLLAMA_HOST"); host && !text::trim_lossy(host).empty())
            return std::string(host);
        return "http://127.0.0.1:11434";
    }
    return std::nullopt;
}

std::expected<Json, std::string> connect(std::string_view provider, std::string_view url, const SecretAccess& secrets,
                                         const Timing& timing) {
    // A blank address for "custom" has no default and stays empty, so normalize_server_url answers
    // with its request to enter one.
    std::string given = text::trim_lossy(url).empty() ? default_address(provider).value_or("") : std::string(url);
    auto address = normalize_server_url(given);
    if (!address)
        return std::unexpected(address.error());
    std::optional<std::string> key;
    if (provider == "custom")
        key = key_for_server(*address, secrets);
    auto models = list_local_models(key, *address, timing);
    if (!models)
        return std::unexpected(models.error());
    Json answer = Json::object();
    // Written without the trailing slash, the same form in which set_key stores the address.
    answer["url"] = without_trailing_slashes(*address);
    answer["models"] = *models;
    answer["loopback"] = net::is_loopback_url(*address);
    return answer;
}

commands::Result local_connect(commands::Call& call) {
    auto answer = connect(call.text("provider"), call.text("url"), secret_access(call.app()));
    if (!answer)
        return std::unexpected(answer.error());
    return commands::Output::json(*answer);
}

commands::Result local_set_key(commands::Call& call) {
    if (auto stored = set_key(call.text("url"), call.text("key"), secret_access(call.app())); !stored)
        return std::unexpected(stored.error());
    return commands::Output::null();
}

// ---- one turn ------------------------------------------------------------------------------------

LocalChat::LocalChat(SecretAccess secrets, Timing timing) : m_secrets(std::move(secrets)), m_timing(timing) {}

chat::TurnResult LocalChat::run(const chat::TurnRequest& request) const {
    platform::Shell& shell = request.app.shell();
    // The callback borrows the shell by reference, which holds because the turn finishes before
    // this call returns. No cancel flag is set on this path.
    return run(request,
               {[&shell](const std::string& visible) { island::emit_to_island(shell, "chat-delta", visible); }});
}

chat::TurnResult LocalChat::run(const chat::TurnRequest& request, const Stream& stream) const {
    using Clock = std::chrono::steady_clock;
    // Whether `read` is set decides between the store given to the constructor and the
    // application's own.
    auto server = local_server_for(request.settings, request.provider_id,
                                   m_secrets.read ? m_secrets : secret_access(request.app));
    if (!server)
        return std::unexpected(chat::translate("Unknown chat provider: {id}", {{"id", request.provider_id}}));
    auto address = require_local_server(*server);
    if (!address)
        return std::unexpected(address.error());
    if (request.model.empty())
        return std::unexpected(chat::translate("Pick a model above the chat box first."));

    // Comes after the checks on server, address and model, so a turn they refuse does not touch
    // the chat. The question's text and the earlier messages both depend on the returned start.
    chat::TurnStart start = request.chat->switch_provider(server->provider_id);
    Json user = chat::view_entry("user", question_with_file_text(start.first_turn, request.context, request.question));
    Json body = request_body(request.model, chat::build_system_prompt(false), start.view, user);

    std::string url = join_url(*address, "v1/chat/completions");
    auto client = net::http_client(url, m_timing.request);
    if (!client)
        return std::unexpected(client.error());
    net::Request post;
    post.method = "POST";
    post.url = url;
    post.headers = {{"Authorization", "Bearer " + server->key.value_or(std::string(placeholder_key))},
                    {"content-type", "application/json"}};
    post.body = json::dump(body);
    // A stopped island drops the answer while the turn runs on to the body's end (or its limit)
    // and is saved; a caller that gives up (a phone) ends it at its next wait, saving nothing.
    post.stop = api_turn::stop_when(stream.cancelled);
    auto response = client->send(post);
    // A request that was stopped may also look like a failed one, so giving up is tested first;
    // otherwise the user would be told that the server is unreachable.
    if (api_turn::given_up(stream.cancelled))
        return std::unexpected(std::string(api_turn::cancelled_error));
    if (!response)
        return std::unexpected(unreachable_error(*address));
    long status = response->status();
    if (status == 404)
        return std::unexpected(chat::translate("{model} isn't installed. Pick another model above the chat box.",
                                               {{"model", request.model}}));
    if (status < 200 || status > 299) {
        // The server's own explanation is preferred, read up to a limit; without one the text is
        // just the status, such as "HTTP 500".
        std::string detail = api_turn::api_error_message(net::read_error_body(std::move(*response), max_error_bytes));
        if (!detail.empty())
            return std::unexpected(detail);
        return std::unexpected("HTTP " + std::to_string(status));
    }

    std::string buffer;
    // The first `scanned` bytes of the buffer are known to hold no line feed, so a long line
    // arriving in many chunks is not searched from its start each time.
    std::size_t scanned = 0;
    std::string answer;
    // Set one interval back so that the first chunk can be shown at once.
    Clock::time_point last_delta = Clock::now() - m_timing.delta_every;
    auto too_large = [] { return std::unexpected(chat::translate("The server's answer is too large.")); };
    for (;;) {
        auto chunk = response->next_chunk();
        if (api_turn::given_up(stream.cancelled))
            return std::unexpected(std::string(api_turn::cancelled_error));  // nobody waits for this answer
        if (!chunk)
            return std::unexpected(unreachable_error(*address));
        // A chunk has three outcomes: an error, an empty optional at the end of the body, or
        // bytes.
        if (!*chunk)
            break;
        buffer += **chunk;
        std::size_t taken = 0;
        // `taken` is where the next line starts. With "data: a\nda" in the buffer, the feed is at
        // 7 and taken becomes 8; "da" stays behind and scanned becomes 2, so the next search
        // starts after it.
        for (std::size_t newline; (newline = buffer.find('\n', std::max(taken, scanned))) != std::string::npos;
             taken = newline + 1) {
            // Decoding waits for a whole line, because a chunk can end in the middle of a
            // character and decoding its halves separately would damage it.
            StreamLine parsed = parse_stream_line(
                trim_end(text::lossy_utf8(std::string_view(buffer).substr(taken, newline + 1 - taken))));
            if (parsed.kind == StreamLine::Kind::Error)
                return std::unexpected(parsed.text);
            if (parsed.kind == StreamLine::Kind::Piece)
                answer += parsed.text;
        }
        buffer.erase(0, taken);
        scanned = buffer.size();  // what is left holds no line feed
        // Checked after every chunk, so neither a line that does not end nor an endless answer can
        // fill the memory. Exactly the limit is still accepted.
        if (buffer.size() > max_line_bytes || answer.size() > max_answer_bytes)
            return too_large();
        // Each update carries the whole visible text so far, so leaving some out to keep the pace
        // loses nothing.
        if (Clock::time_point now = Clock::now(); now - last_delta >= m_timing.delta_every) {
            stream.delta(visible_text(answer));
            last_delta = now;
        }
    }
    // The body may end without a line feed, and the last piece would otherwise be lost.
    if (!buffer.empty()) {
        StreamLine parsed = parse_stream_line(trim_end(text::lossy_utf8(buffer)));
        if (parsed.kind == StreamLine::Kind::Piece)
            answer += parsed.text;
        if (answer.size() > max_answer_bytes)
            return too_large();
    }
    // Sent regardless of the interval, since the last pieces may have arrived too soon after the
    // previous update.
    stream.delta(visible_text(answer));
    // Only closed thinking parts are removed here, so the saved answer can hold an unclosed one
    // that the island did not show.
    std::string final_answer = strip_think_tags(answer);
    if (final_answer.empty())
        return std::unexpected(chat::translate("No response text."));
    // Last chance to give up before finish_turn; `user` is moved into that call and must not be
    // used afterwards.
    if (api_turn::given_up(stream.cancelled))
        return std::unexpected(std::string(api_turn::cancelled_error));
    return chat::finish_turn(*request.chat, start, request.context, request.question, std::move(user), final_answer,
                             final_answer);
}

chat::Provider provider() {
    // Copies of the function share one LocalChat through the pointer. That works because run is
    // const and keeps no turn's state in the object.
    return {.run = [program = std::make_shared<const LocalChat>()](const chat::TurnRequest& request) {
        return program->run(request);
    }};
}

}  // namespace pimu::local_chat
