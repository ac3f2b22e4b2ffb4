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

const Json* text_at(const Json& value, const char* pointer) {
    Json::json_pointer ptr(pointer);
    if (!value.contains(ptr))
        return nullptr;
    const Json& found = value.at(ptr);
    return found.is_string() ? &found : nullptr;
}

std::string api_error_message(std::string_view body) {
    std::string text = text::lossy_utf8(body);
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
    return text::first_scalars(text::trim_lossy(text), 200);
}

std::expected<Json, std::string> read_json_reply(
    std::expected<net::Response, std::string> response,
    const std::function<std::string(long status, const std::string& detail)>& status_error) {
    if (!response)
        return std::unexpected(chat::translate("Network error: {error}", {{"error", response.error()}}));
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
                auto promise = std::make_shared<std::promise<agent::ToolResult>>();
                auto future = promise->get_future();
                agent::run_tool_blocking_with(app, agent::execute_tool_call, std::move(name), std::move(args),
                                              [promise](agent::ToolResult r) { promise->set_value(std::move(r)); });
                return future;
            },
    };
}

std::function<bool()> stop_when(const std::atomic<bool>* cancelled) {
    if (!cancelled)
        return {};
    return [cancelled] { return cancelled->load(); };
}

agent::ToolResult wait_for_tool(std::future<agent::ToolResult> pending) {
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
        if (given_up(cancelled))
            return std::unexpected(std::string(cancelled_error));
        if (!reply || exchanges >= max_tool_exchanges)
            return reply;
        ++exchanges;
        std::optional<std::vector<Json>> calls = tools ? wire.calls(*reply) : std::nullopt;
        if (!calls)
            return reply;
        std::vector<ToolRun> runs;
        runs.reserve(calls->size());
        for (const Json& call : *calls) {
            std::string name = wire.name(call);
            auto result = wait_for_tool(ports.run_tool(app, name, wire.arguments(call)));
            auto picture = agent::take_screen_picture(app, name, result.error);
            runs.push_back({call, std::move(result), std::move(picture)});
        }
        wire.append(body["messages"], *reply, runs);
        reply = send(body);
    }
}

std::string file_extension(const std::string& path) {
    std::string name = fs::path(path).filename().string();
    if (!text::valid_utf8(name))
        return {};
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos)
        return {};
    return text::ascii_lower(name.substr(dot + 1));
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

}  // namespace pimu::api_turn
