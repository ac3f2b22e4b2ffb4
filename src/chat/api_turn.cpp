/*
 * Runs one question to a model API and back, including the tool calls the model asks for on the
 * way. A provider supplies a send function and a ToolWire, and exchange_tools alternates between
 * sending the body and running tools through Ports until a reply asks for none. Replies pass
 * through read_json_reply, which turns transport, status and parse failures into text for the
 * person. The remaining helpers decide whether a dropped file can go with the first question and
 * read it within a limit. Nothing is kept between calls; the request body is the state that grows
 * during an exchange.
 */
#include "chat/api_turn.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "agent/executor.hpp"
#include "agent/screen_image.hpp"
#include "agent/tool_access.hpp"
#include "chat/chat.hpp"
#include "core/json.hpp"
#include "core/secrets.hpp"
#include "core/text.hpp"

namespace fs = std::filesystem;

namespace pimu::api_turn {

// The result points into `value`, so it must not be used after `value` changes or goes away.
const Json* text_at(const Json& value, const char* pointer) {
    Json::json_pointer ptr(pointer);
    if (!value.contains(ptr))
        return nullptr;
    const Json& found = value.at(ptr);
    return found.is_string() ? &found : nullptr;
}

std::string api_error_message(std::string_view body) {
    // Invalid UTF-8 is replaced before parsing, so a damaged body can still yield its message, and
    // the text cut at the end is valid too.
    std::string text = text::lossy_utf8(body);
    // Parsing without exceptions gives a discarded value for a body that is not JSON, such as an
    // HTML error page; that falls through to the trimmed text.
    Json parsed = Json::parse(text, nullptr, false);
    if (!parsed.is_discarded()) {
        if (const Json* m = text_at(parsed, "/error/message"))
            return m->get<std::string>();
        if (parsed.is_object()) {
            // Reached when "error" is not an object with a text message: {"error":"model not
            // found"} gives "model not found" here. The type check comes first because find by key
            // only makes sense on an object.
            for (const char* key : {"error", "message"}) {
                auto it = parsed.find(key);
                if (it != parsed.end() && it->is_string())
                    return it->get<std::string>();
            }
        }
        if (const Json* m = text_at(parsed, "/0/error/message"))
            return m->get<std::string>();
    }
    return text::first_scalars(text::trim_lossy(text), 200);
}

std::expected<Json, std::string> read_json_reply(
    std::expected<net::Response, std::string> response,
    const std::function<std::string(long status, const std::string& detail)>& status_error) {
    if (!response)
        return std::unexpected(chat::translate("Network error: {error}", {{"error", response.error()}}));
    // The status is taken before the response is moved into one of the two body readers below.
    long status = response->status();
    if (status < 200 || status > 299) {
        return std::unexpected(
            status_error(status, api_error_message(net::read_error_body(std::move(*response), max_error_bytes))));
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
        .read_secret = [](const App& app, std::string_view name) { return secrets::app_store(app).read_secret(name); },
        .tools_enabled = [](const App& app) { return agent::tools_enabled(app); },
        .run_tool =
            [](const App& app, std::string name, Json args) {
                // The callback shares ownership of the promise, which makes it copyable, as a
                // captured std::promise would not be. If the callback is destroyed without being
                // called, the promise goes with it and the waiting future gets an exception
                // instead of hanging.
                auto promise = std::make_shared<std::promise<agent::ToolResult>>();
                // Taken before the call starts, so it does not matter whether the callback runs
                // during the call or later.
                auto future = promise->get_future();
                agent::run_tool_blocking_with(app, agent::execute_tool_call, std::move(name), std::move(args),
                                              [promise](agent::ToolResult r) { promise->set_value(std::move(r)); });
                return future;
            },
    };
}

// The returned function keeps the bare pointer, so the flag must outlive it.
std::function<bool()> stop_when(const std::atomic<bool>* cancelled) {
    if (!cancelled)
        return {};
    return [cancelled] { return cancelled->load(); };
}

agent::ToolResult wait_for_tool(std::future<agent::ToolResult> pending) {
    // get() rethrows whatever the task left, including the broken promise of a callback that was
    // dropped. It becomes a failed result, so the model is told and the exchange goes on.
    try {
        return pending.get();
    } catch (const std::exception& e) {
        return agent::ToolResult::fail(std::string("The tool's task failed: ") + e.what());
    }
}

std::expected<Json, std::string> exchange_tools(
    const App& app, const Ports& ports, bool tools, const std::atomic<bool>* cancelled, Json& body,
    const std::function<std::expected<Json, std::string>(const Json& body)>& send, const ToolWire& wire) {
    auto reply = send(body);
    for (int exchanges = 0;;) {
        // Checked after every send and before the reply is used, so giving up wins over both a
        // finished reply and a failed send.
        if (given_up(cancelled))
            return std::unexpected(std::string(cancelled_error));
        // With a limit of 8 the body is sent at most 9 times: once at first and once after each
        // round of tools. The ninth reply is returned even if it asks for more tools.
        if (!reply || exchanges >= max_tool_exchanges)
            return reply;
        ++exchanges;
        std::optional<std::vector<Json>> calls = tools ? wire.calls(*reply) : std::nullopt;
        if (!calls)
            return reply;
        // Each ToolRun holds a reference to its call inside `calls`, so `calls` must stay
        // unchanged until append has run.
        std::vector<ToolRun> runs;
        runs.reserve(calls->size());
        for (const Json& call : *calls) {
            std::string name = wire.name(call);
            auto result = wait_for_tool(ports.run_tool(app, name, wire.arguments(call)));
            auto picture = agent::take_screen_picture(app, name, result.error);
            runs.push_back({call, std::move(result), std::move(picture)});
        }
        // The model's own turn goes in together with the results, since the next request carries
        // the whole conversation.
        wire.append(body["messages"], *reply, runs);
        reply = send(body);
    }
}

std::string file_extension(const std::string& path) {
    std::string name = fs::path(path).filename().string();
    if (!text::valid_utf8(name))
        return {};
    // The last dot counts: "a.tar.GZ" gives "gz", ".png" gives "png", and "notes." gives an empty
    // text.
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos)
        return {};
    return text::ascii_lower(name.substr(dot + 1));
}

// Expects the extension as file_extension returns it, lower-cased and without the dot.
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

std::optional<std::string> too_big_to_send(bool first_turn, const std::optional<chat::ChatContext>& context,
                                           bool documents) {
    // Only the first turn carries the file, so later turns are not held up by its size.
    const auto* file = first_turn && context ? std::get_if<chat::FileContext>(&*context) : nullptr;
    if (!file)
        return std::nullopt;
    std::string extension = file_extension(file->path);
    // A size that cannot be read is no reason to refuse here; read_whole_file meets the same
    // problem and returns none.
    auto size = file_size(file->path);
    if (!size)
        return std::nullopt;
    // The limit itself is allowed: 5,000,000 bytes pass and 5,000,001 do not.
    if (image_media_type(extension) && *size > max_image_bytes)
        return chat::translate("{name} is larger than 5 MB: pictures that big can't be sent with a question.",
                               {{"name", file->name}});
    if (documents && extension == "pdf" && *size > max_document_bytes)
        return chat::translate("{name} is larger than 24 MB: PDFs that big can't be sent with a question.",
                               {{"name", file->name}});
    return std::nullopt;
}

std::optional<std::string> read_whole_file(const std::string& path, std::uintmax_t limit) {
    auto size = file_size(path);
    // Checked before anything is allocated, so an oversized file costs no memory.
    if (!size || *size > limit)
        return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    // One byte past the size read tells a file that grew since.
    std::string bytes(static_cast<std::size_t>(*size) + 1, '\0');
    // Asking for one byte too many normally ends in a short read, which sets the eof and fail
    // bits; only bad() means a real read error.
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (in.bad())
        return std::nullopt;
    // Cut to what was really read, which drops the spare byte and also fits a file that shrank.
    // With a limit of 100, a file of 100 bytes that has grown gives 101 here and is refused below.
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    if (bytes.size() > limit)
        return std::nullopt;
    return bytes;
}

std::optional<std::uintmax_t> file_size(const std::string& path) {
    std::error_code ec;
    // The error_code form reports a missing file or a folder through `ec` instead of throwing.
    auto size = fs::file_size(fs::path(path), ec);
    if (ec)
        return std::nullopt;
    return size;
}

}  // namespace pimu::api_turn
