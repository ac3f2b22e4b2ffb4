// Loopback stand-ins for the model APIs the chat talks to: the Anthropic Messages API, the OpenAI
// chat-completions API (non-streaming), and a local model server's streamed chat completions
// (server-sent events). Each connection is answered by the next scripted step; every request is
// kept byte for byte and can be taken apart (method, target, headers in wire order, body).
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http_server.hpp"

namespace pimu::test {

using Json = nlohmann::ordered_json;

// A request as it arrived.
struct WireRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // in wire order, names as written
    std::string body;

    // The first header of that name (ASCII case ignored); "" when absent.
    [[nodiscard]] std::string header(std::string_view name) const;
    // The names of the headers, lower-cased, in wire order.
    [[nodiscard]] std::vector<std::string> header_names() const;
    [[nodiscard]] Json json() const;
};
[[nodiscard]] WireRequest parse_request(std::string_view raw);

// A server that answers the n-th connection with the n-th step; connections past the script get
// a 500. Steps may be added while it runs.
class ScriptedServer {
public:
    using Step = LoopbackServer::Handler;
    explicit ScriptedServer(std::vector<Step> steps = {});

    void add(Step step);
    [[nodiscard]] std::string url(std::string_view path = "/") const { return m_server->url(path); }
    [[nodiscard]] std::vector<WireRequest> requests() const;
    [[nodiscard]] std::vector<std::string> raw_requests() const { return m_server->requests(); }
    [[nodiscard]] std::uint16_t port() const { return m_server->port(); }
    bool wait_for_peer_closes(std::size_t n, std::chrono::milliseconds timeout) {
        return m_server->wait_for_peer_closes(n, timeout);
    }

private:
    struct Script {
        std::mutex mutex;
        std::deque<Step> steps;
    };
    std::shared_ptr<Script> m_script = std::make_shared<Script>();
    std::unique_ptr<LoopbackServer> m_server;
};

// ---- answers --------------------------------------------------------------------------------------

// A complete HTTP/1.1 answer with a JSON (or other) body, as the hosted APIs send it.
[[nodiscard]] ScriptedServer::Step json_reply(int status, std::string body,
                                              std::string content_type = "application/json");
// Runs `on_request` with the request, then answers like json_reply.
[[nodiscard]] ScriptedServer::Step json_reply_after(std::function<void()> on_request, int status, std::string body);

// The Messages API's reply: a message object with this content and stop reason.
[[nodiscard]] std::string anthropic_message(Json content, std::string_view stop_reason = "end_turn");
[[nodiscard]] Json anthropic_text(std::string_view text);
[[nodiscard]] Json anthropic_tool_use(std::string_view id, std::string_view name, Json input);
// The Messages API's error body: {"type":"error","error":{"type":..., "message":...}}.
[[nodiscard]] std::string anthropic_error(std::string_view type, std::string_view message);

// A chat.completion object whose first choice carries this message.
[[nodiscard]] std::string openai_completion(Json message, std::string_view finish_reason = "stop");
[[nodiscard]] Json openai_assistant(Json content);
[[nodiscard]] Json openai_tool_call(Json id, std::string_view name, std::string arguments);
// The OpenAI error body: {"error":{"message", "type", "param", "code"}}.
[[nodiscard]] std::string openai_error(std::string_view message, std::string_view type);

// One server-sent event carrying a chat.completion.chunk whose delta holds this content.
[[nodiscard]] std::string sse_piece(std::string_view content);
// The role-only first event, the pieces, the finishing event and "data: [DONE]".
[[nodiscard]] std::string sse_stream(const std::vector<std::string>& pieces);
// Splits bytes at the given offsets (ascending, inside the text).
[[nodiscard]] std::vector<std::string> split_at(std::string_view bytes, const std::vector<std::size_t>& offsets);
// Splits bytes into pieces of `size` bytes.
[[nodiscard]] std::vector<std::string> split_every(std::string_view bytes, std::size_t size);

// A streamed answer (text/event-stream, chunked): each chunk written on its own, `pause` apart;
// then the body ends, or (hold) the connection stays open and silent.
[[nodiscard]] ScriptedServer::Step event_stream(std::vector<std::string> chunks,
                                                std::chrono::milliseconds pause = std::chrono::milliseconds(0),
                                                bool hold = false);
// The same, calling `before(i)` before chunk i is written (tests act at an exact point).
[[nodiscard]] ScriptedServer::Step event_stream_with(std::vector<std::string> chunks,
                                                     std::function<void(std::size_t)> before, bool hold);

}  // namespace pimu::test
