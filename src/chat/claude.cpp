/*
 * Runs a chat turn against Anthropic's Messages API. provider() settles the endpoint, and
 * AnthropicChat::run builds the request from the system prompt, the earlier messages and the new
 * question. api_turn::exchange_tools then sends it through post_messages, with tool_wire()
 * explaining how this API writes tool calls and results. The final reply is checked for shape,
 * refusal, text and cancellation, in that order, before finish_turn receives it. Errors travel
 * back as strings in std::expected, and what turns share here, the address and the chat object, is
 * set once.
 */
#include "chat/claude.hpp"

#include <boost/beast/http/status.hpp>
#include <nlohmann/json.hpp>

#include "agent/screen_image.hpp"
#include "agent/tool_access.hpp"
#include "core/json.hpp"
#include "core/net.hpp"
#include "core/text.hpp"

namespace pimu::claude {

// Resolved on the first call and then fixed for the process, whether it is an address or an error.
const std::expected<std::string, std::string>& messages_url() {
    // Tool access keeps the API's own endpoint when the override is unusable; a chat turn (and the
    // model list) fails with the reason instead of sending the key to an address the user did not mean.
    static const std::expected<std::string, std::string> url =
        [](const agent::EndpointChoice& choice) -> std::expected<std::string, std::string> {
        if (choice.error)
            return std::unexpected(*choice.error);
        return choice.url;
    }(agent::anthropic_endpoint_choice());
    return url;
}

namespace {

// The range is tested before the cast, because a negative status would become a huge unsigned
// number.
std::string_view reason_phrase(long status) {
    namespace http = boost::beast::http;
    // Beast also names 444, 499 and 599, which no registry lists; an answer carrying one reads as unknown.
    auto code = status < 0 || status > 999 ? http::status::unknown : http::int_to_status(static_cast<unsigned>(status));
    if (code == http::status::unknown || status == 444 || status == 499 || status == 599)
        return "<unknown status code>";
    auto phrase = http::obsolete_reason(code);
    return {phrase.data(), phrase.size()};
}

}  // namespace

// 404 gives "404 Not Found", and 599 gives "599 <unknown status code>".
std::string status_text(long status) {
    return std::to_string(status) + " " + std::string(reason_phrase(status));
}

// Sends one request and waits for its outcome. A turn that uses tools can come through here
// several times, each time with a longer body, so nothing is kept between calls.
std::expected<Json, std::string> post_messages(const std::string& url, std::string_view key, const Json& body,
                                               const api_turn::Timing& timing, std::function<bool()> stop) {
    auto client = net::http_client(url, timing.request);
    if (!client)
        return std::unexpected(client.error());
    net::Request request;
    request.method = "POST";
    request.url = url;
    // The API expects a version header with each request. The beta name belongs with the
    // `fallbacks` member that run() puts in the body, so change the two together.
    request.headers = {{"x-api-key", std::string(key)},
                       {"anthropic-version", "2023-06-01"},
                       {"anthropic-beta", "server-side-fallback-2026-07-01"},
                       {"content-type", "application/json"}};
    request.body = json::dump(body);
    request.stop = std::move(stop);
    // The lambda only words the error for a bad status; read_json_reply does the reading and the
    // checking.
    return api_turn::read_json_reply(client->send(request), [](long status, const std::string& detail) {
        return "Claude API " + status_text(status) + ": " + detail;
    });
}

namespace {

Json text_block(std::string text) {
    Json block = Json::object();
    block["type"] = "text";
    block["text"] = std::move(text);
    return block;
}

// The image or document block for a file of this extension, none for other extensions.
struct Media {
    // These views own nothing, so they must refer to text that outlives the struct, such as string
    // literals.
    std::string_view type, media_type;
    std::uintmax_t limit;
};
// The extension alone decides, without a look at the content. Images and PDFs have separate size
// limits, which travel with the type so that the reader can apply the right one.
std::optional<Media> media_of(std::string_view extension) {
    if (auto image = api_turn::image_media_type(extension))
        return Media{"image", *image, api_turn::max_image_bytes};
    if (extension == "pdf")
        return Media{"document", "application/pdf", api_turn::max_document_bytes};
    return std::nullopt;
}

// An image or document block of Base64 data.
Json media_block(std::string_view type, std::string_view media_type, std::string base64) {
    Json source = Json::object();
    source["type"] = "base64";
    source["media_type"] = std::string(media_type);
    source["data"] = std::move(base64);
    Json block = Json::object();
    block["type"] = std::string(type);
    block["source"] = std::move(source);
    return block;
}

// The file's name is always added, even when its content is too large, unreadable or not text, so
// the model at least knows which file is meant.
void add_file_blocks(const chat::FileContext& file, Json& blocks) {
    // An image or PDF that cannot be read is not tried as text, because the else belongs to the
    // extension test and not to the read.
    if (auto media = media_of(api_turn::file_extension(file.path))) {
        if (auto bytes = api_turn::read_whole_file(file.path, media->limit))
            blocks.push_back(media_block(media->type, media->media_type, net::base64_encode(*bytes)));
    } else if (auto bytes = api_turn::read_whole_file(file.path, api_turn::max_inline_text_bytes);
               bytes && text::valid_utf8(*bytes)) {
        // Only valid UTF-8 gets here, since JSON strings cannot carry arbitrary bytes.
        blocks.push_back(text_block("File contents:\n" + *bytes));
    }
    blocks.push_back(text_block("File: " + file.name));
}

// The type is tested before get_ref, which throws on a value that is not a string. This lets
// callers pass any element of a reply.
bool is_type(const Json& element, std::string_view type) {
    if (!element.is_object())
        return false;
    auto it = element.find("type");
    return it != element.end() && it->is_string() && it->get_ref<const std::string&>() == type;
}

// A reply that stops for "tool_use" asks for its tool_use blocks; the whole reply goes back as the
// assistant's turn, followed by one user turn of tool_result blocks.
api_turn::ToolWire tool_wire() {
    return {
        .calls = [](const Json& reply) -> std::optional<std::vector<Json>> {
            // None says that the reply did not stop for tools. A reply that did, but has no
            // content array, gives an empty list instead, so the two cases stay distinct.
            if (!reply.is_object())
                return std::nullopt;
            auto reason = reply.find("stop_reason");
            if (reason == reply.end() || !reason->is_string() || reason->get_ref<const std::string&>() != "tool_use")
                return std::nullopt;
            std::vector<Json> calls;
            if (auto content = reply.find("content"); content != reply.end() && content->is_array())
                for (const Json& element : *content)
                    if (is_type(element, "tool_use"))
                        calls.push_back(element);
            return calls;
        },
        .name =
            [](const Json& call) {
                auto name = call.find("name");
                return name != call.end() && name->is_string() ? name->get<std::string>() : std::string();
            },
        .arguments =
            [](const Json& call) {
                // Anything but an object is replaced by an empty one, so a tool sees missing
                // arguments and not a value of an unexpected kind.
                auto input = call.find("input");
                return input != call.end() && input->is_object() ? *input : Json::object();
            },
        .append =
            [](Json& messages, const Json& reply, std::vector<api_turn::ToolRun>& runs) {
                Json results = Json::array();
                // The picture or text is moved out of each run, so `runs` is used up afterwards.
                for (auto& run : runs) {
                    auto id = run.call.find("id");
                    Json block = Json::object();
                    block["type"] = "tool_result";
                    // The id ties a result to the call it answers; the API rejects a tool_use
                    // block that has no matching result in the next message.
                    block["tool_use_id"] = id != run.call.end() ? *id : Json(nullptr);
                    // The picture of see_screen goes in place of its text, so the model sees the screen.
                    if (run.picture)
                        block["content"] = Json::array({media_block("image", "image/jpeg", std::move(*run.picture))});
                    else
                        block["content"] = std::move(run.result.text);
                    block["is_error"] = run.result.error;
                    results.push_back(std::move(block));
                }
                // The reply's content goes back whole, including any text beside the calls,
                // because the results refer to blocks in it.
                Json assistant_turn = Json::object();
                assistant_turn["role"] = "assistant";
                auto content = reply.find("content");
                assistant_turn["content"] = content != reply.end() && content->is_array() ? *content : Json::array();
                Json results_turn = Json::object();
                results_turn["role"] = "user";
                results_turn["content"] = std::move(results);
                // The order matters: the results must directly follow the assistant turn that
                // asked for them.
                messages.push_back(std::move(assistant_turn));
                messages.push_back(std::move(results_turn));
            },
    };
}

}  // namespace

// The context goes only into the first turn; later requests carry it along in the earlier
// messages. A first turn about a readable text file has three blocks: contents, file name and
// question. A later turn has just the question.
Json user_content(bool first_turn, const std::optional<chat::ChatContext>& context, std::string_view question) {
    Json blocks = Json::array();
    if (first_turn && context) {
        // The other branch takes a WindowContext for granted; std::get would throw for a further
        // kind of context, so a new one needs its own case here.
        if (const auto* file = std::get_if<chat::FileContext>(&*context))
            add_file_blocks(*file, blocks);
        else
            blocks.push_back(text_block(chat::context_line(std::get<chat::WindowContext>(*context))));
    }
    blocks.push_back(text_block(std::string(question)));
    return blocks;
}

AnthropicChat::AnthropicChat(std::string messages_url, api_turn::Ports ports, api_turn::Timing timing)
    : m_url(std::move(messages_url)), m_ports(std::move(ports)), m_timing(timing) {}

chat::TurnResult AnthropicChat::run(const chat::TurnRequest& request) const {
    // The key is read for each turn, so a newly saved one works at once. Reading it before
    // switch_provider means that a missing key leaves the chat's provider as it was.
    auto key = m_ports.read_secret(request.app, "anthropic-api-key");
    if (!key)
        return std::unexpected(chat::translate("API key missing. Open settings."));

    // This has to precede the size check, which needs to know whether the turn is the first and so
    // would carry the context.
    chat::TurnStart start = request.chat->switch_provider("anthropic");
    if (auto refused = api_turn::too_big_to_send(start.first_turn, request.context, /*documents=*/true))
        return std::unexpected(*refused);
    // Kept apart from the request, because finish_turn receives this same entry once the answer is
    // in.
    Json user = chat::view_entry("user", user_content(start.first_turn, request.context, request.question));

    // Both the request and the settings must allow tools. The result decides the prompt, the tool
    // list, the exchange and what is stored at the end, so it is read once and stays the same for
    // the whole turn.
    const bool tools = request.offer_tools && m_ports.tools_enabled(request.app);
    // True because the web search tool below is part of every request, with or without the
    // computer tools.
    std::string system = chat::build_system_prompt(true);
    if (tools)
        system += " " + std::string(chat::COMPUTER_CONTROL_PROMPT);

    Json web_search = Json::object();
    // Anthropic's servers run this search themselves, so it does not come back as a tool_use block
    // for tool_wire() to collect.
    web_search["type"] = "web_search_20260209";
    web_search["name"] = "web_search";
    web_search["max_uses"] = 5;
    Json tool_list = Json::array({std::move(web_search)});
    if (tools)
        for (auto& t : agent::anthropic_tools())
            tool_list.push_back(std::move(t));

    // Earlier messages are copied, since `start` is still needed whole by finish_turn. The new
    // question goes last.
    Json messages = Json::array();
    for (const Json& m : start.view)
        messages.push_back(m);
    messages.push_back(user);

    Json body = Json::object();
    body["model"] = request.model;
    body["max_tokens"] = 4096;
    body["system"] = std::move(system);
    body["tools"] = std::move(tool_list);
    body["fallbacks"] = "default";
    body["messages"] = std::move(messages);

    auto stop = api_turn::stop_when(request.cancelled);
    // The lambda holds references to this function's locals, so it may only be used during this
    // call. Each post passes its own copy of `stop`, because post_messages moves the one it gets
    // into the request.
    auto reply = api_turn::exchange_tools(
        request.app, m_ports, tools, request.cancelled, body,
        [&](const Json& sent) { return post_messages(m_url, *key, sent, m_timing, stop); }, tool_wire());
    if (!reply)
        return std::unexpected(reply.error());

    const Json& final_reply = *reply;
    if (!final_reply.is_object())
        return std::unexpected(chat::translate("Unexpected API response."));
    // A refusal arrives as a normal, successful reply, so it has to be recognised before the
    // content is read as an answer.
    if (auto reason = final_reply.find("stop_reason");
        reason != final_reply.end() && reason->is_string() && reason->get_ref<const std::string&>() == "refusal") {
        // The explanation is optional; contains() avoids the exception that at() would throw when
        // part of the path is absent.
        Json::json_pointer ptr("/stop_details/explanation");
        if (final_reply.contains(ptr) && final_reply.at(ptr).is_string())
            return std::unexpected(final_reply.at(ptr).get<std::string>());
        return std::unexpected(chat::translate("Claude declined this one."));
    }
    auto content = final_reply.find("content");
    if (content == final_reply.end() || !content->is_array())
        return std::unexpected(chat::translate("Unexpected API response."));

    // The pieces are joined without a separator, because the API can split one sentence over
    // several text blocks, for example around citations.
    std::string joined;
    Json text_blocks = Json::array();
    for (const Json& element : *content) {
        if (!is_type(element, "text"))
            continue;
        text_blocks.push_back(element);
        if (auto t = element.find("text"); t != element.end() && t->is_string())
            joined += t->get_ref<const std::string&>();
    }
    // A reply of white space only counts as no answer and leaves the chat without a new turn.
    std::string answer = text::trim_lossy(joined);
    if (answer.empty())
        return std::unexpected(chat::translate("No response text."));

    // With tools on, only the text blocks are stored, so no tool_use block without its result can
    // enter the history. Without them the content is stored whole, web search blocks included.
    Json assistant = tools ? std::move(text_blocks) : *content;
    // The last check before the turn is recorded: an answer that arrives after the user cancelled
    // is dropped.
    if (api_turn::given_up(request.cancelled))
        return std::unexpected(std::string(api_turn::cancelled_error));
    return chat::finish_turn(*request.chat, start, request.context, request.question, std::move(user),
                             std::move(assistant), answer);
}

chat::Provider provider() {
    // The endpoint is resolved at the first turn, so its log line appears only when it is used.
    return {.run = [](const chat::TurnRequest& request) -> chat::TurnResult {
        // Checked on each turn, so an unusable address fails every turn with its reason and the
        // object below is never built.
        const auto& url = messages_url();
        if (!url)
            return std::unexpected(url.error());
        // Built on the first turn with a usable address and shared by later ones; run() is const
        // and keeps a turn's data in locals.
        static const AnthropicChat program(*url);
        return program.run(request);
    }};
}

}  // namespace pimu::claude
