/*
 * Runs chat turns against hosted services that share one request and reply format. CloudChat::run
 * picks a table row, checks the key and the model, and builds the request body from the system
 * prompt, the chat's earlier messages and the new user message. It hands that body to
 * api_turn::exchange_tools with two helpers: a sender built on post_chat_completions, and a
 * ToolWire that finds tool calls in a reply and appends their results. The first choice's text
 * becomes the answer, and chat::finish_turn is reached only when no earlier step has failed.
 * Failures travel back as error texts in std::expected.
 */
#include "chat/openai_compat.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "agent/screen_image.hpp"
#include "core/json.hpp"
#include "core/net.hpp"
#include "core/text.hpp"

namespace pimu::openai_compat {

using api_turn::text_at;

// ---- the table ----------------------------------------------------------------------------------

const std::vector<CloudProvider>& cloud_providers() {
    // The rows are filled by position, so their values must keep the field order of CloudProvider.
    // The table is built on the first call and is never changed afterwards, so the pointers that
    // cloud_provider hands out stay valid.
    static const std::vector<CloudProvider> rows = {
        {"openai",
         "OpenAI",
         "https://api.openai.com/v1",
         "openai-api-key",
         "models",
         "gpt-4o",
         {"embed", "tts", "whisper", "dall-e", "audio", "realtime", "moderat", "codex", "computer-use", "transcribe",
          "image", "sora", "babbage", "davinci", "instruct"},
         "max_completion_tokens"},
        {"google",
         "Google AI",
         "https://generativelanguage.googleapis.com/v1beta/openai",
         "google-api-key",
         "models",
         "gemini-2.0-flash",
         {"embed", "imagen", "veo", "aqa", "tts", "audio", "live"},
         "max_tokens"},
        {"openrouter",
         "OpenRouter",
         "https://openrouter.ai/api/v1",
         "openrouter-api-key",
         "models",
         "openrouter/auto",
         {},
         "max_tokens"},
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

// join_base_url uses this only as a check: it takes the error and ignores the parser's own
// rendering of the address.
std::expected<std::string, std::string> parse_url(const std::string& text) {
    net::Url url;
    if (auto parsed = url.parse(text, false); !parsed)
        return std::unexpected(parsed.error());
    return url.get(net::Url::Part::Whole);
}

}  // namespace

// The base is checked before its slashes are trimmed, so a bad base is reported by itself and not
// as part of a joined address. Trimming both sides leaves exactly one slash at the seam: a base
// ending in "v1//" and the path "/models" meet as "v1/models".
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
        // Both statuses leave `detail` out; the text carries the status number instead, so 401 and
        // 403 can still be told apart.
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
        // Other statuses are put together without translation, for example "OpenAI 500:
        // overloaded" for the detail "overloaded".
        default:
            return name + " " + std::to_string(status) + ": " + std::string(detail);
    }
}

std::expected<Json, std::string> post_chat_completions(const CloudProvider& row, std::string_view key, const Json& body,
                                                       const api_turn::Timing& timing, std::function<bool()> stop) {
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
    request.stop = std::move(stop);
    // The reply reader gets the error wording as a callback, which is how a failed status comes to
    // carry this row's display name.
    return api_turn::read_json_reply(client->send(request), [&](long status, const std::string& detail) {
        return status_error(row, status, detail);
    });
}

// ---- one turn ------------------------------------------------------------------------------------

namespace {

// The image travels inside the JSON as a data URL: "image/jpeg" with the base64 text "AAAA" gives
// "data:image/jpeg;base64,AAAA".
Json image_url_part(std::string_view media_type, std::string_view base64) {
    Json part = Json::object();
    part["type"] = "image_url";
    part["image_url"] = Json::object();
    part["image_url"]["url"] = "data:" + std::string(media_type) + ";base64," + std::string(base64);
    return part;
}

// The prefix before the question, and the image part when the dropped image goes along.
std::string file_prefix(const chat::FileContext& file, Json& image_part) {
    // The fallback for whatever cannot be put into the text: the model still learns the file's
    // name when the size or the contents cannot be read.
    const std::string name_only = "File: " + file.name + "\n\n";
    auto size = api_turn::file_size(file.path);
    if (!size)
        return name_only;
    std::string extension = api_turn::file_extension(file.path);
    // An image leaves through `image_part`, not through the returned text. If the read fails,
    // `image_part` stays null and user_message sends the name and the question as plain text.
    if (auto media = api_turn::image_media_type(extension)) {
        if (auto bytes = api_turn::read_whole_file(file.path, api_turn::max_image_bytes))
            image_part = image_url_part(*media, net::base64_encode(*bytes));
        return name_only;
    }
    // This must come before the text read below, which would otherwise paste in a PDF whose bytes
    // happen to be valid UTF-8.
    if (extension == "pdf")
        return name_only;
    // The contents end up in a JSON string, which has to be UTF-8; other bytes fall back to the
    // name alone.
    if (auto bytes = api_turn::read_whole_file(file.path, api_turn::max_inline_text_bytes);
        bytes && text::valid_utf8(*bytes))
        return "File: " + file.name + "\nFile contents:\n" + *bytes + "\n\n";
    return name_only;
}

// Each entry wraps the tool's name, description and parameter schema in an object of type
// "function". The names sent here are the ones that come back under "/function/name" in a call.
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

// The arguments arrive as JSON text inside a JSON string, so they are parsed a second time: the
// string {"x": 5} becomes an object with x = 5. Missing text, malformed text and values such as
// [1] all give an empty object, so a tool always receives an object.
Json arguments_of(const Json& call) {
    const Json* text = text_at(call, "/function/arguments");
    if (!text)
        return Json::object();
    // The `false` turns parse exceptions off; malformed text comes back as a discarded value,
    // tested below.
    Json parsed = Json::parse(text->get_ref<const std::string&>(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return Json::object();
    return parsed;
}

// Returns a copy, or an empty object when the reply has no such message. The callers can therefore
// search the result without checking the reply's shape first.
Json message_of(const Json& reply) {
    if (Json::json_pointer ptr("/choices/0/message"); reply.contains(ptr) && reply.at(ptr).is_object())
        return reply.at(ptr);
    return Json::object();
}

// The first choice's message asks through its "tool_calls"; it goes back as it came, followed by
// one "tool" message per call.
api_turn::ToolWire tool_wire() {
    return {
        .calls = [](const Json& reply) -> std::optional<std::vector<Json>> {
            Json message = message_of(reply);
            auto calls = message.find("tool_calls");
            // An empty array counts as no calls, the same as a missing one.
            if (calls == message.end() || !calls->is_array() || calls->empty())
                return std::nullopt;
            return std::vector<Json>(calls->begin(), calls->end());
        },
        .name =
            [](const Json& call) {
                const Json* name = text_at(call, "/function/name");
                return name ? name->get<std::string>() : std::string();
            },
        .arguments = arguments_of,
        .append =
            [](Json& messages, const Json& reply, std::vector<api_turn::ToolRun>& runs) {
                // The asking message has to come first, because each tool message below refers to
                // one of its calls by id.
                messages.push_back(message_of(reply));
                Json pictures = Json::array();
                for (auto& run : runs) {
                    Json tool_message = Json::object();
                    tool_message["role"] = "tool";
                    // The id ties a result to its call. A call that is not an object, or has no
                    // id, is answered with a null id.
                    auto id = run.call.is_object() ? run.call.find("id") : run.call.end();
                    tool_message["tool_call_id"] = run.call.is_object() && id != run.call.end() ? *id : Json(nullptr);
                    // The result text is moved out, so the runs are used up by this step.
                    tool_message["content"] = std::move(run.result.text);
                    messages.push_back(std::move(tool_message));
                    if (run.picture)
                        pictures.push_back(image_url_part("image/jpeg", *run.picture));
                }
                // A tool message holds text only: the picture of see_screen follows as the user's.
                if (!pictures.empty()) {
                    // Pictures wait until the loop is done, so that the tool messages follow the
                    // asking message without a gap. Two calls with one picture each give:
                    // assistant, tool, tool, then one user message with both pictures.
                    Json picture_message = Json::object();
                    picture_message["role"] = "user";
                    picture_message["content"] = std::move(pictures);
                    messages.push_back(std::move(picture_message));
                }
            },
    };
}

}  // namespace

// The context goes along only on the first turn; on later turns the content is the bare question.
// A null `image_part` after the prefix is built means that no image is attached, and this decides
// between plain text and an array of parts.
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

CloudChat::CloudChat(std::vector<CloudProvider> rows, api_turn::Ports ports, api_turn::Timing timing)
    : m_rows(std::move(rows)), m_ports(std::move(ports)), m_timing(timing) {}

// The pointer leads into m_rows and is valid only as long as this CloudChat lives.
const CloudProvider* CloudChat::row(std::string_view id) const {
    for (const auto& r : m_rows)
        if (r.id == id)
            return &r;
    return nullptr;
}

chat::TurnResult CloudChat::run(const chat::TurnRequest& request) const {
    const CloudProvider* found = row(request.provider_id);
    if (!found)
        return std::unexpected(chat::translate("Unknown chat provider: {id}", {{"id", request.provider_id}}));
    const CloudProvider& provider = *found;

    // The key and the model are checked before switch_provider, so a turn refused for either
    // reason has not touched the chat.
    auto key = m_ports.read_secret(request.app, provider.secret_name);
    if (!key)
        return std::unexpected(
            chat::translate("{name} API key missing. Add it in Settings.", {{"name", provider.display_name}}));
    if (request.model.empty())
        return std::unexpected(
            chat::translate("Pick a {name} model above the chat box.", {{"name", provider.display_name}}));

    chat::TurnStart start = request.chat->switch_provider(provider.id);
    // The size check comes before user_message, which reads the file into memory.
    if (auto refused = api_turn::too_big_to_send(start.first_turn, request.context, /*documents=*/false))
        return std::unexpected(*refused);
    Json user = user_message(start.first_turn, request.context, request.question);

    // One flag governs both the extra prompt text and the "tools" entry of the body, so the model
    // is not told about tools it was not given.
    const bool tools = request.offer_tools && m_ports.tools_enabled(request.app);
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
    // Copied, not moved: finish_turn needs the same message at the end.
    messages.push_back(user);

    Json body = Json::object();
    body["model"] = request.model;
    body["messages"] = std::move(messages);
    // The name of the limit differs by service: the openai row uses "max_completion_tokens", the
    // other two "max_tokens".
    body[provider.token_limit_key] = 4096;
    if (tools)
        body["tools"] = function_tools();

    // Each request gets its own copy, because post_chat_completions takes the callback by value
    // and one turn may send several requests.
    auto stop = api_turn::stop_when(request.cancelled);
    auto reply = api_turn::exchange_tools(
        request.app, m_ports, tools, request.cancelled, body,
        [&](const Json& sent) { return post_chat_completions(provider, *key, sent, m_timing, stop); }, tool_wire());
    if (!reply)
        return std::unexpected(reply.error());

    const Json* content = text_at(*reply, "/choices/0/message/content");
    std::string answer = content ? text::trim_lossy(content->get_ref<const std::string&>()) : std::string();
    // A reply of nothing but blanks counts as no answer. An error message inside the reply is
    // preferred to the general text, since it says what went wrong.
    if (answer.empty()) {
        if (const Json* error = text_at(*reply, "/error/message"))
            return std::unexpected(provider.display_name + ": " + error->get<std::string>());
        return std::unexpected(chat::translate("No response text."));
    }
    // Checked once more before saving, so that an answer arriving after the user cancelled is not
    // added to the chat.
    if (api_turn::given_up(request.cancelled))
        return std::unexpected(std::string(api_turn::cancelled_error));
    return chat::finish_turn(*request.chat, start, request.context, request.question, std::move(user), answer, answer);
}

chat::Provider provider() {
    // The callable shares ownership of one CloudChat, so copies of the provider use the same rows
    // and ports.
    return {.run = [program = std::make_shared<const CloudChat>()](const chat::TurnRequest& request) {
        return program->run(request);
    }};
}

}  // namespace pimu::openai_compat
