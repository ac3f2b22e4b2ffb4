#include "chat/openai_compat.hpp"

#include <array>
#include <fstream>
#include <iterator>
#include <thread>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "agent/text.hpp"
#include "agent/tool_access.hpp"
#include "chat/chat_text.hpp"
#include "core/json.hpp"
#include "app/flags.hpp"
#include "core/secrets.hpp"

namespace fs = std::filesystem;

namespace pimu::openai_compat {

// ---- shared by the network providers ----------------------------------------------------------

namespace {

const Json* text_at(const Json& value, const char* pointer) {
    Json::json_pointer ptr(pointer);
    if (!value.contains(ptr))
        return nullptr;
    const Json& found = value.at(ptr);
    return found.is_string() ? &found : nullptr;
}

}  // namespace

std::string api_error_message(std::string_view body) {
    std::string text = chat::text::lossy_utf8(body);
    Json parsed = Json::parse(text, nullptr, false);
    if (!parsed.is_discarded()) {
        if (const Json* m = text_at(parsed, "/error/message"))
            return m->get<std::string>();
        if (parsed.is_object()) {
            for (const char* key : {"error", "message"}) {
                auto it = parsed.find(key);
                if (it != parsed.end() && it->is_string())
                    return it->get<std::string>();
            }
        }
        if (const Json* m = text_at(parsed, "/0/error/message"))
            return m->get<std::string>();
    }
    return chat::text::first_scalars(chat::text::trim(text), 200);
}

std::expected<Json, std::string> read_json_reply(
    std::expected<net::Response, std::string> response,
    const std::function<std::string(long status, const std::string& detail)>& status_error) {
    if (!response)
        return std::unexpected(chat::translate("Network error: {error}", {{"error", response.error()}}));
    long status = response->status();
    if (status < 200 || status > 299) {
        auto body = net::read_body_limited(std::move(*response), max_error_bytes);
        return std::unexpected(status_error(status, api_error_message(body.value_or(""))));
    }
    auto text = net::read_body_limited(std::move(*response), max_reply_bytes);
    if (!text)
        return std::unexpected(text.error());
    auto parsed = json::parse(*text);
    if (!parsed)
        return std::unexpected(chat::translate("Bad API response: {error}", {{"error", parsed.error()}}));
    return std::move(*parsed);
}

Ports default_ports() {
    return Ports{
        .read_secret = [](std::string_view name) { return secrets::read_secret(name); },
        .tools_enabled = [] { return agent::tools_enabled(); },
        .run_tool = [](const App&, std::string name, Json args) {
            return agent::run_tool_blocking(std::move(name), std::move(args));
        },
    };
}

bool stop_requested() { return chat::STOP_REQUESTED.load(std::memory_order_acquire); }

void begin_stoppable_turn() { chat::STOP_REQUESTED.store(false, std::memory_order_release); }

std::string stopped_text() { return chat::translate("Stopped."); }

std::optional<agent::ToolResult> wait_for_tool(std::future<agent::ToolResult> pending,
                                               std::chrono::milliseconds poll) {
    while (pending.wait_for(poll) != std::future_status::ready) {
        if (stop_requested())
            return std::nullopt;  // the call goes on in its own thread; its result is dropped
    }
    try {
        return pending.get();
    } catch (const std::exception& e) {
        return agent::ToolResult::fail(std::string("The tool's task failed: ") + e.what());
    }
}

std::string file_extension(const std::string& path) {
    std::string name = fs::path(path).filename().string();
    if (!agent::text::valid_utf8(name))
        return {};
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos)
        return {};
    return chat::text::ascii_lower(name.substr(dot + 1));
}

std::optional<std::string> read_whole_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        return std::nullopt;
    return bytes;
}

std::optional<std::uintmax_t> file_size(const std::string& path) {
    std::error_code ec;
    auto size = fs::file_size(fs::path(path), ec);
    if (ec)
        return std::nullopt;
    return size;
}

// ---- the table ----------------------------------------------------------------------------------

const std::vector<CloudProvider>& cloud_providers() {
    static const std::vector<CloudProvider> rows = {
        {"openai", "OpenAI", "https://api.openai.com/v1", "openai-api-key", "models", "gpt-4o",
         {"embed", "tts", "whisper", "dall-e", "audio", "realtime", "moderat", "codex", "computer-use", "transcribe",
          "image", "sora", "babbage", "davinci", "instruct"},
         "max_completion_tokens"},
        {"google", "Google AI", "https://generativelanguage.googleapis.com/v1beta/openai", "google-api-key", "models",
         "gemini-2.0-flash", {"embed", "imagen", "veo", "aqa", "tts", "audio", "live"}, "max_tokens"},
        {"openrouter", "OpenRouter", "https://openrouter.ai/api/v1", "openrouter-api-key", "models", "openrouter/auto",
         {}, "max_tokens"},
    };
    return rows;
}

const CloudProvider* cloud_provider(std::string_view id) {
    for (const auto& row : cloud_providers())
        if (row.id == id)
            return &row;
    return nullptr;
}

namespace {

std::expected<std::string, std::string> parse_url(const std::string& text) {
    CURLU* url = curl_url();
    if (!url)
        return std::unexpected(std::string("out of memory"));
    CURLUcode code = curl_url_set(url, CURLUPART_URL, text.c_str(), 0);
    std::expected<std::string, std::string> out = std::unexpected(std::string(curl_url_strerror(code)));
    if (code == CURLUE_OK) {
        char* written = nullptr;
        code = curl_url_get(url, CURLUPART_URL, &written, 0);
        if (code == CURLUE_OK && written)
            out = std::string(written);
        else
            out = std::unexpected(std::string(curl_url_strerror(code)));
        curl_free(written);
    }
    curl_url_cleanup(url);
    return out;
}

}  // namespace

std::expected<std::string, std::string> join_base_url(std::string_view base, std::string_view path) {
    if (auto parsed = parse_url(std::string(base)); !parsed)
        return std::unexpected(parsed.error());
    while (!base.empty() && base.back() == '/')
        base.remove_suffix(1);
    while (!path.empty() && path.front() == '/')
        path.remove_prefix(1);
    std::string joined = std::string(base) + "/" + std::string(path);
    if (auto parsed = parse_url(joined); !parsed)
        return std::unexpected(parsed.error());
    return joined;
}

std::string status_error(const CloudProvider& row, long status, std::string_view detail) {
    const std::string& name = row.display_name;
    switch (status) {
        case 401:
        case 403:
            return chat::translate("{name} rejected the API key ({status}). Check it in Settings.",
                                   {{"name", name}, {"status", std::to_string(status)}});
        case 402:
            return chat::translate("{name}: not enough credits (402). {detail}",
                                   {{"name", name}, {"detail", std::string(detail)}});
        case 404:
            return chat::translate("{name}: model not found (404). Pick another one above the chat box. {detail}",
                                   {{"name", name}, {"detail", std::string(detail)}});
        case 429:
            return chat::translate("{name} rate limit reached (429): {detail}",
                                   {{"name", name}, {"detail", std::string(detail)}});
        default:
            return name + " " + std::to_string(status) + ": " + std::string(detail);
    }
}

std::expected<Json, std::string> post_chat_completions(const CloudProvider& row, std::string_view key,
                                                       const Json& body, const Timing& timing) {
    auto url = join_base_url(row.base_url, "chat/completions");
    if (!url)
        return std::unexpected(url.error());
    auto client = net::http_client(*url, timing.request);
    if (!client)
        return std::unexpected(client.error());
    net::Request request;
    request.method = "POST";
    request.url = *url;
    request.headers = {{"Authorization", "Bearer " + std::string(key)}, {"content-type", "application/json"}};
    request.body = json::dump(body);
    request.stop = [] { return stop_requested(); };
    return read_json_reply(client->send(request),
                           [&](long status, const std::string& detail) { return status_error(row, status, detail); });
}

// ---- one turn ------------------------------------------------------------------------------------

namespace {

std::optional<std::string_view> image_media_type(std::string_view extension) {
    if (extension == "jpg" || extension == "jpeg")
        return "image/jpeg";
    if (extension == "png")
        return "image/png";
    if (extension == "gif")
        return "image/gif";
    if (extension == "webp")
        return "image/webp";
    return std::nullopt;
}

constexpr std::uintmax_t max_image_bytes = 5'000'000;

// The prefix before the question, and the image part when the dropped image goes along.
std::string file_prefix(const chat::FileContext& file, Json& image_part) {
    const std::string name_only = "File: " + file.name + "\n\n";
    auto size = file_size(file.path);
    if (!size)
        return name_only;
    std::string extension = file_extension(file.path);
    if (auto media = image_media_type(extension)) {
        if (*size <= max_image_bytes) {
            if (auto bytes = read_whole_file(file.path)) {
                image_part = Json::object();
                image_part["type"] = "image_url";
                image_part["image_url"] = Json::object();
                image_part["image_url"]["url"] = "data:" + std::string(*media) + ";base64," + net::base64_encode(*bytes);
            }
        }
        return name_only;
    }
    if (extension == "pdf")
        return name_only;
    if (*size <= max_inline_text_bytes)
        if (auto bytes = read_whole_file(file.path); bytes && agent::text::valid_utf8(*bytes))
            return "File: " + file.name + "\nFile contents:\n" + *bytes + "\n\n";
    return name_only;
}

Json function_tools() {
    Json tools = Json::array();
    for (const auto& spec : agent::tool_table()) {
        Json function = Json::object();
        function["name"] = std::string(spec.name);
        function["description"] = std::string(spec.description);
        function["parameters"] = spec.schema();
        Json tool = Json::object();
        tool["type"] = "function";
        tool["function"] = std::move(function);
        tools.push_back(std::move(tool));
    }
    return tools;
}

Json arguments_of(const Json& call) {
    const Json* text = text_at(call, "/function/arguments");
    if (!text)
        return Json::object();
    Json parsed = Json::parse(text->get_ref<const std::string&>(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return Json::object();
    return parsed;
}

}  // namespace

Json user_message(bool first_turn, const std::optional<chat::ChatContext>& context, std::string_view question) {
    std::string prefix;
    Json image_part;
    if (first_turn && context) {
        if (const auto* file = std::get_if<chat::FileContext>(&*context))
            prefix = file_prefix(*file, image_part);
        else
            prefix = chat::context_line(std::get<chat::WindowContext>(*context)) + "\n\n";
    }
    std::string text = prefix + std::string(question);
    Json message = Json::object();
    message["role"] = "user";
    if (image_part.is_null()) {
        message["content"] = std::move(text);
    } else {
        Json text_part = Json::object();
        text_part["type"] = "text";
        text_part["text"] = std::move(text);
        message["content"] = Json::array({std::move(image_part), std::move(text_part)});
    }
    return message;
}

CloudChat::CloudChat(std::vector<CloudProvider> rows, Ports ports, Timing timing)
    : m_rows(std::move(rows)), m_ports(std::move(ports)), m_timing(timing) {}

const CloudProvider* CloudChat::row(std::string_view id) const {
    for (const auto& r : m_rows)
        if (r.id == id)
            return &r;
    return nullptr;
}

chat::TurnResult CloudChat::run(const chat::TurnRequest& request) const {
    begin_stoppable_turn();
    const CloudProvider* found = row(request.provider_id);
    if (!found)
        return std::unexpected("Unknown chat provider: " + request.provider_id);
    const CloudProvider& provider = *found;

    auto key = m_ports.read_secret(provider.secret_name);
    if (!key)
        return std::unexpected(chat::translate("{name} API key missing. Add it in Settings.",
                                               {{"name", provider.display_name}}));
    if (request.model.empty())
        return std::unexpected(
            chat::translate("Pick a {name} model above the chat box.", {{"name", provider.display_name}}));

    chat::TurnStart start = request.chat->switch_provider(provider.id);
    Json user = user_message(start.first_turn, request.context, request.question);

    const bool tools = m_ports.tools_enabled();
    std::string system_prompt = chat::build_system_prompt(false);
    if (tools)
        system_prompt += " " + std::string(chat::COMPUTER_CONTROL_PROMPT);

    Json system = Json::object();
    system["role"] = "system";
    system["content"] = std::move(system_prompt);
    Json messages = Json::array();
    messages.push_back(std::move(system));
    for (const Json& m : start.view)
        messages.push_back(m);
    messages.push_back(user);

    Json body = Json::object();
    body["model"] = request.model;
    body["messages"] = std::move(messages);
    body[provider.token_limit_key] = 4096;
    if (tools)
        body["tools"] = function_tools();

    auto reply = post_chat_completions(provider, *key, body, m_timing);
    for (int exchanges = 0;; ) {
        if (stop_requested())
            return std::unexpected(stopped_text());
        if (!reply)
            return std::unexpected(reply.error());
        if (exchanges >= max_tool_exchanges)
            break;
        ++exchanges;
        Json message = Json::object();
        if (Json::json_pointer ptr("/choices/0/message"); reply->contains(ptr) && reply->at(ptr).is_object())
            message = reply->at(ptr);
        auto calls = message.find("tool_calls");
        if (!tools || calls == message.end() || !calls->is_array() || calls->empty())
            break;
        Json results = Json::array();
        for (const Json& call : *calls) {
            const Json* name = text_at(call, "/function/name");
            auto result = wait_for_tool(
                m_ports.run_tool(request.app, name ? name->get<std::string>() : std::string(), arguments_of(call)),
                m_timing.stop_poll);
            if (!result)
                return std::unexpected(stopped_text());
            Json tool_message = Json::object();
            tool_message["role"] = "tool";
            auto id = call.is_object() ? call.find("id") : call.end();
            tool_message["tool_call_id"] = call.is_object() && id != call.end() ? *id : Json(nullptr);
            tool_message["content"] = std::move(result->text);
            results.push_back(std::move(tool_message));
        }
        body["messages"].push_back(std::move(message));
        for (auto& r : results)
            body["messages"].push_back(std::move(r));
        reply = post_chat_completions(provider, *key, body, m_timing);
    }

    const Json* content = text_at(*reply, "/choices/0/message/content");
    std::string answer = content ? chat::text::trim(content->get_ref<const std::string&>()) : std::string();
    if (answer.empty()) {
        if (const Json* error = text_at(*reply, "/error/message"))
            return std::unexpected(provider.display_name + ": " + error->get<std::string>());
        return std::unexpected(chat::translate("No response text."));
    }
    Json assistant = Json::object();
    assistant["role"] = "assistant";
    assistant["content"] = answer;
    chat::save_turn(*request.chat, start, std::move(user), std::move(assistant),
                    chat::question_with_context(start.first_turn, request.context, request.question), answer);
    return answer;
}

chat::TurnResult run_openai_compat_turn(const chat::TurnRequest& request) {
    static const CloudChat program;
    return program.run(request);
}

void install() {
    chat::register_provider(chat::ProviderKind::Cloud, {.run = [](const chat::TurnRequest& request) {
                                return run_openai_compat_turn(request);
                            }});
}

}  // namespace pimu::openai_compat
