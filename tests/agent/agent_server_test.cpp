// The local MCP server over real loopback sockets: each answer and what triggers it, the exact
// bytes of the answers, batches, the token, the caps on connections and nesting, and the
// application's side (agent-mcp.json, tool calls through the executor and its approval cards).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <latch>
#include <regex>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/approvals.hpp"
#include "agent/executor.hpp"
#include "agent/screen_image.hpp"
#include "agent/server.hpp"
#include "core/json.hpp"
#include "core/sys.hpp"
#include "support/agent_env.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;
namespace server = pimu::agent::server;
namespace sys = pimu::sys;
using Json = nlohmann::ordered_json;

// One client connection on loopback.
class Client {
public:
    // The outcome is stored, not asserted, because one test expects the connection to be refused.
    // A successful connect only means that the system finished the handshake for the listening
    // socket; the server may not have accepted the connection yet.
    explicit Client(std::uint16_t port) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    // A test that needs its client gone ends the object's scope, since this is the one place the
    // descriptor is closed.
    ~Client() { ::close(m_fd); }
    // A copy would close the same descriptor twice, and by then the number could belong to
    // something another thread has opened.
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // send may take only part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL turns
    // a write to a closed connection into an error, and so into false; the default SIGPIPE would
    // end the whole test process.
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // Closes the sending half only: the server reads an end of input while the answer can still
    // come back.
    void end_sending() { ::shutdown(m_fd, SHUT_WR); }
    // Everything the server writes until it closes (within a generous limit).
    std::string read_all(std::chrono::milliseconds limit = 20s) {
        std::string out;
        // One deadline covers the whole answer. A limit for each read would let a server that
        // sends a byte now and then hold the test for as long as it liked.
        auto until = std::chrono::steady_clock::now() + limit;
        char buf[8192];
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd p{m_fd, POLLIN, 0};
            // The marker is added to what has arrived so far, so a comparison fails and still
            // shows the partial answer. A poll that fails ends here too.
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return out + "<timed out>";
            ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
            // Zero is an orderly close and a negative value an error such as a reset. Both return
            // what came before, so a reset shows up as a cut or empty answer.
            if (n <= 0)
                return out;
            out.append(buf, static_cast<std::size_t>(n));
        }
    }
    // Whether any byte or the end arrives within `wait`.
    bool readable_within(std::chrono::milliseconds wait) {
        // Nothing is taken from the socket, so a read_all after this still gets the complete
        // answer.
        pollfd p{m_fd, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
    }
    [[nodiscard]] bool connected() const { return m_connected; }

private:
    int m_fd = -1;
    bool m_connected = false;
};

// One request for each connection: read_all returns when the server closes, so a second request
// could not follow. The sending side is ended first, so a request that stops short is seen as
// ended at once and does not wait for the read time-out. "<no connection>" equals no expected
// answer and so fails the caller's comparison.
std::string round_trip(std::uint16_t port, std::string_view request) {
    Client c(port);
    if (!c.connected() || !c.send(request))
        return "<no connection>";
    c.end_sending();
    return c.read_all();
}

// The exact bytes of an answer's head, header order included, because callers compare whole
// answers. head("200 OK", 36) goes with ping_answer, which is 36 bytes long, and a length of 0
// with the answers that have no body.
std::string head(std::string_view status, std::size_t length) {
    return "HTTP/1.1 " + std::string(status) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) +
           "\r\nConnection: close\r\n\r\n";
}

// Skips the 9 bytes of "HTTP/1.1 ". For "HTTP/1.1 200 OK" the line end is at 15, so 15 - 9 = 6
// bytes remain: "200 OK". Text that is no HTTP answer comes back whole, so a marker such as "<no
// connection>" appears in the failure message.
std::string status_of(const std::string& response) {
    auto end = response.find("\r\n");
    return end == std::string::npos || !response.starts_with("HTTP/1.1 ") ? response : response.substr(9, end - 9);
}

// An empty result means either an empty body or a head that never ended; callers that must tell
// these apart compare the whole response as well.
std::string body_of(const std::string& response) {
    auto end = response.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : response.substr(end + 4);
}

// `auth` is the complete header value, scheme included, so a case can spoil either part of it.
// Content-Length is the body's true size in bytes; cases that need a wrong or absent length write
// their request out by hand.
std::string post(std::string_view auth, std::string_view body, std::string_view path = "/mcp") {
    return "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + std::string(auth) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           std::string(body);
}

// A server whose tool calls are recorded and answered with a fixed text.
class McpServer : public ::testing::Test {
protected:
    // SetUp calls this with the default timing. A test that needs another timing resets m_server
    // first, so that the default server has ended before its replacement starts.
    void start(server::Timing timing = {}) {
        m_server = std::make_unique<server::Server>(timing);
        // This runs on the server's threads, several calls at once, while the test thread looks at
        // the same members.
        auto record = m_server->start([this](std::string_view name, const Json& args) {
            {
                // The lock has to end before the gate below. Held there, it would keep the second
                // call from being recorded and the test from reading calls(), and the gate would
                // never open.
                std::lock_guard lock(m_mutex);
                m_calls.push_back(Json{{"name", name}, {"arguments", args}});
            }
            // Read without the lock, so a test sets m_gate before it sends a tool call. A latch
            // counts down once and does not start over: no more calls may arrive than it was made
            // for, which is why the gated tests go on with pings.
            if (m_gate)
                m_gate->arrive_and_wait();
            // Stands for a tool that fails by exception; it leaves the handler and has to be
            // caught by the server.
            if (name == "throws")
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                        "no thread for the overlay");
            return server::tool_call_result(pimu::agent::ToolResult::ok("ran " + std::string(name)), std::nullopt);
        });
        ASSERT_TRUE(record);
        port = record->port;
        token = record->token;
        bearer = "Bearer " + token;
    }
    void SetUp() override { start(); }
    // Returns a copy made under the lock, so the caller can go through it while further calls are
    // recorded.
    std::vector<Json> calls() {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

    std::mutex m_mutex;
    std::vector<Json> m_calls;
    // Null in most tests, and calls then pass straight through. When set, it holds each call after
    // it was recorded until the test has arrived as well.
    std::unique_ptr<std::latch> m_gate;
    std::unique_ptr<server::Server> m_server;  // last: it ends before what its calls use
    std::uint16_t port = 0;
    std::string token, bearer;
};

// 40 bytes long. The requests written by hand below say "Content-Length: 40" and depend on it, so
// a change here has to change those numbers too.
const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
// 36 bytes long, the length given to head() wherever this answer is expected.
const std::string ping_answer = R"({"jsonrpc":"2.0","id":1,"result":{}})";

}  // namespace

TEST_F(McpServer, TheTokenIs48LowercaseHexDigitsAndNewForEachServer) {
    // regex_match has to cover the whole token, so 47 or 49 digits fail as well.
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{48}"))) << token;
    server::Server other;
    auto second = other.start([](std::string_view, const Json&) { return Json::object(); });
    ASSERT_TRUE(second);
    EXPECT_NE(second->token, token);
    // Both servers are listening at this moment, so equal ports would mean that the second one had
    // not really opened its own.
    EXPECT_NE(second->port, port);
    // A second start reuses the running server.
    auto again = m_server->start([](std::string_view, const Json&) { return Json::object(); });
    ASSERT_TRUE(again);
    EXPECT_EQ(again->port, port);
    EXPECT_EQ(again->token, token);
}

// The table fixes the order of the checks as well as the statuses. A wrong token on a wrong path
// gives 401, not 404, and another site's Host without the token gives 401, not 403: nothing about
// the path or the host is told to a client that lacks the token.
TEST_F(McpServer, EachStatusAndWhatTriggersIt) {
    const std::string t = token;
    struct Case {
        const char* what;
        std::string request;
        std::string response;  // the whole answer, head and body
    };
    const std::string bad = head("400 Bad Request", 0);
    // 4194305 is one byte more than 4 MiB, and its 413 comes although no body follows. The lengths
    // "abc", "-40" and the overflowing one end like a request with no length at all, in 400, while
    // "+40" counts as 40. The nesting case opens 100 arrays against a limit of 64.
    const Case cases[] = {
        {"no token", "POST /mcp HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", head("401 Unauthorized", 0)},
        {"scheme in lower case", post("bearer " + t, ping), head("401 Unauthorized", 0)},
        {"wrong token", post("Bearer " + std::string(48, '0'), ping), head("401 Unauthorized", 0)},
        {"token with one more byte", post("Bearer " + t + "0", ping), head("401 Unauthorized", 0)},
        {"wrong token on a wrong path", post("Bearer x", ping, "/other"), head("401 Unauthorized", 0)},
        {"right token on a wrong path", post("Bearer " + t, ping, "/other"), head("404 Not Found", 0)},
        {"path of another case", post("Bearer " + t, ping, "/MCP"), head("404 Not Found", 0)},
        {"longer path and query", post("Bearer " + t, ping, "/mcp/x?y=1"), head("200 OK", 36) + ping_answer},
        {"GET", "GET /mcp HTTP/1.1\r\nAuthorization: Bearer " + t + "\r\n\r\n", head("405 Method Not Allowed", 0)},
        {"PUT", "PUT /mcp HTTP/1.1\r\nAuthorization: Bearer " + t + "\r\nContent-Length: 2\r\n\r\n{}",
         head("405 Method Not Allowed", 0)},
        {"DELETE", "DELETE /mcp HTTP/1.1\r\nAuthorization: Bearer " + t + "\r\n\r\n", head("200 OK", 0)},
        {"over 4 MiB, body never sent",
         "POST /mcp HTTP/1.1\r\nAuthorization: Bearer " + t + "\r\nContent-Length: 4194305\r\n\r\n",
         head("413 Payload Too Large", 0)},
        {"no Content-Length", "POST /mcp HTTP/1.1\r\nAuthorization: Bearer " + t + "\r\n\r\n" + ping, bad},
        {"Content-Length not a number",
         "POST /mcp HTTP/1.1\r\nAuthorization: Bearer " + t + "\r\nContent-Length: abc\r\n\r\n" + ping, bad},
        {"Content-Length with a minus",
         "POST /mcp HTTP/1.1\r\nAuthorization: Bearer " + t + "\r\nContent-Length: -40\r\n\r\n" + ping, bad},
        {"Content-Length with a plus",
         "POST /mcp HTTP/1.1\r\nAuthorization: Bearer " + t + "\r\nContent-Length: +40\r\n\r\n" + ping,
         head("200 OK", 36) + ping_answer},
        {"Content-Length that overflows",
         "POST /mcp HTTP/1.1\r\nAuthorization: Bearer " + t + "\r\nContent-Length: 99999999999999999999999\r\n\r\n" +
             ping,
         bad},
        {"short body", "POST /mcp HTTP/1.1\r\nAuthorization: Bearer " + t + "\r\nContent-Length: 100\r\n\r\n" + ping,
         bad},
        {"not JSON", post("Bearer " + t, "{\"jsonrpc\":"), bad},
        {"bytes after the JSON", post("Bearer " + t, ping + "x"), bad},
        {"white space around the JSON", post("Bearer " + t, "  \n" + ping + " \r\n"), head("200 OK", 36) + ping_answer},
        {"nested deeper than 64", post("Bearer " + t, std::string(100, '[') + std::string(100, ']')), bad},
        {"header names in any case, values trimmed",
         "POST /mcp HTTP/1.1\r\naUtHoRiZaTiOn:   Bearer " + t + "  \r\ncontent-LENGTH:  40 \r\n\r\n" + ping,
         head("200 OK", 36) + ping_answer},
        {"a later Authorization line decides (right last)",
         "POST /mcp HTTP/1.1\r\nAuthorization: Bearer x\r\nAuthorization: Bearer " + t +
             "\r\nContent-Length: 40\r\n\r\n" + ping,
         head("200 OK", 36) + ping_answer},
        {"a later Authorization line decides (wrong last)",
         "POST /mcp HTTP/1.1\r\nAuthorization: Bearer " + t +
             "\r\nAuthorization: Bearer x\r\nContent-Length: 40\r\n\r\n" + ping,
         head("401 Unauthorized", 0)},
        {"a line without a colon is skipped, bare line feeds",
         "POST /mcp HTTP/1.1\nnonsense\nAuthorization: Bearer " + t + "\nContent-Length: 40\n\n" + ping,
         head("200 OK", 36) + ping_answer},
        {"no version in the request line",
         "POST /mcp\r\nAuthorization: Bearer " + t + "\r\nContent-Length: 40\r\n\r\n" + ping,
         head("200 OK", 36) + ping_answer},
        {"request line not UTF-8", "POST /mcp\xff HTTP/1.1\r\nAuthorization: Bearer " + t + "\r\n\r\n", ""},
        {"nothing sent", "", head("401 Unauthorized", 0)},
        {"Host of another site (a rebound name)",
         "POST /mcp HTTP/1.1\r\nHost: rebound.example:" + std::to_string(port) + "\r\nAuthorization: Bearer " + t +
             "\r\nContent-Length: 40\r\n\r\n" + ping,
         head("403 Forbidden", 0)},
        {"Origin of another site",
         "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://rebound.example\r\nAuthorization: Bearer " + t +
             "\r\nContent-Length: 40\r\n\r\n" + ping,
         head("403 Forbidden", 0)},
        {"Origin null (a sandboxed page)",
         "POST /mcp HTTP/1.1\r\nOrigin: null\r\nAuthorization: Bearer " + t + "\r\nContent-Length: 40\r\n\r\n" + ping,
         head("403 Forbidden", 0)},
        {"Host naming another site behind a user name",
         "DELETE /mcp HTTP/1.1\r\nHost: 127.0.0.1@rebound.example\r\nAuthorization: Bearer " + t + "\r\n\r\n",
         head("403 Forbidden", 0)},
        {"another site without the token is still 401",
         "POST /mcp HTTP/1.1\r\nHost: rebound.example\r\nContent-Length: 40\r\n\r\n" + ping,
         head("401 Unauthorized", 0)},
        {"this computer by name and port, Origin of this computer",
         "POST /mcp HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\nOrigin: http://127.0.0.1:" +
             std::to_string(port) + "\r\nAuthorization: Bearer " + t + "\r\nContent-Length: 40\r\n\r\n" + ping,
         head("200 OK", 36) + ping_answer},
        {"Host [::1]",
         "POST /mcp HTTP/1.1\r\nHost: [::1]:" + std::to_string(port) + "\r\nAuthorization: Bearer " + t +
             "\r\nContent-Length: 40\r\n\r\n" + ping,
         head("200 OK", 36) + ping_answer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Compares every byte, so an extra header or a stray body fails too. The empty expected
        // answer stands for a connection closed without a word.
        EXPECT_EQ(round_trip(port, c.request), c.response);
    }
    // Pings are answered by the server itself, so no case in the table, accepted or refused, may
    // reach the tool handler.
    EXPECT_TRUE(calls().empty());
}

TEST_F(McpServer, ABodyOfExactly4MiBIsRead) {
    // White space after the JSON is allowed, so spaces can fill the body up to the limit: 40 bytes
    // of ping and 4,194,264 spaces. The same limit plus one byte is the 413 case in the table
    // above.
    std::string body = ping + std::string(server::max_body - ping.size(), ' ');
    // Ties the constant to its number: a changed max_body fails here before a request is sent.
    ASSERT_EQ(body.size(), 4'194'304u);
    EXPECT_EQ(round_trip(port, post(bearer, body)), head("200 OK", 36) + ping_answer);
}

TEST_F(McpServer, ARefusedBodyStillLetsTheClientReadTheAnswer) {
    // The client sends its 5 MiB body whatever the answer; it still reads the 413, not a reset.
    Client c(port);
    // Only the head goes out first, announcing 5 × 1,048,576 = 5,242,880 bytes, which is enough
    // for the server to refuse.
    ASSERT_TRUE(c.send("POST /mcp HTTP/1.1\r\nAuthorization: " + bearer + "\r\nContent-Length: 5242880\r\n\r\n"));
    // A blocking send of 5 MiB can stall once the socket buffers are full, so it needs its own
    // thread while this one reads. Its result is ignored because the server may close before
    // taking everything. Closing with unread input can make TCP send a reset, which may cost the
    // client an answer already on its way.
    std::thread sender([&] { (void)c.send(std::string(5'242'880, ' ')); });
    std::string answer = c.read_all();
    // Joined before anything else, since the thread uses `c` and must end before it does.
    sender.join();
    EXPECT_EQ(answer, head("413 Payload Too Large", 0));
}

TEST_F(McpServer, MessagesAndBatches) {
    struct Case {
        const char* what;
        std::string body;
        std::string status;
        std::string answer;
    };
    // Having an id makes a message a request, and null counts as one: it is answered and copied
    // back. Messages without an id and values that are no objects get no answer, and when nothing
    // is left to answer the status is 202 with an empty body. A batch with a single answer still
    // returns an array.
    const Case cases[] = {
        {"notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "202 Accepted", ""},
        {"tools/call without an id runs nothing", R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"x"}})",
         "202 Accepted", ""},
        {"empty batch", "[]", "202 Accepted", ""},
        {"batch of notifications", R"([{"jsonrpc":"2.0","method":"a"},{"jsonrpc":"2.0","method":"b"}])", "202 Accepted",
         ""},
        {"a number", "42", "202 Accepted", ""},
        {"a batch of a ping and a notification",
         R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","method":"notifications/initialized"}])",
         "200 OK", "[" + ping_answer + "]"},
        {"a batch keeps its order, skips what is no object",
         R"([{"jsonrpc":"2.0","id":"b","method":"ping"},3,{"jsonrpc":"2.0","id":"a","method":"nope"}])", "200 OK",
         R"([{"jsonrpc":"2.0","id":"b","result":{}},{"jsonrpc":"2.0","id":"a","error":{"code":-32601,"message":"No method nope"}}])"},
        {"unknown method", R"({"jsonrpc":"2.0","id":7,"method":"resources/list"})", "200 OK",
         R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"No method resources/list"}})"},
        {"method not text", R"({"jsonrpc":"2.0","id":7,"method":5})", "200 OK",
         R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"No method "}})"},
        {"id null, copied back", R"({"jsonrpc":"2.0","id":null,"method":"ping"})", "200 OK",
         R"({"jsonrpc":"2.0","id":null,"result":{}})"},
        {"id an object, copied back", R"({"id":{"b":[1,2],"a":"é"},"method":"ping"})", "200 OK",
         R"({"jsonrpc":"2.0","id":{"b":[1,2],"a":"é"},"result":{}})"},
        {"initialize echoes the client's version",
         R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2099-01-01"}})", "200 OK",
         R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":"2099-01-01","capabilities":{"tools":{"listChanged":false}},"serverInfo":{"name":"pimu","version":"1.0.0"},"instructions":"Pimu's tools act on the user's computer. Each action shows an Allow card on the island first."}})"},
        {"initialize without params", R"({"jsonrpc":"2.0","id":0,"method":"initialize"})", "200 OK",
         R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":"2025-03-26","capabilities":{"tools":{"listChanged":false}},"serverInfo":{"name":"pimu","version":"1.0.0"},"instructions":"Pimu's tools act on the user's computer. Each action shows an Allow card on the island first."}})"},
        {"initialize with a version that is no text",
         R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":1}})", "200 OK",
         R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":"2025-03-26","capabilities":{"tools":{"listChanged":false}},"serverInfo":{"name":"pimu","version":"1.0.0"},"instructions":"Pimu's tools act on the user's computer. Each action shows an Allow card on the island first."}})"},
        {"tools/call",
         R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"recall","arguments":{"q":[1]}}})", "200 OK",
         R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"ran recall"}],"isError":false}})"},
        {"tools/call with params no object", R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":[1]})", "200 OK",
         R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"type":"text","text":"ran "}],"isError":false}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string response = round_trip(port, post(bearer, c.body));
        // The first two checks give a readable failure. The third compares the head too, where
        // Content-Length counts bytes and not characters: the "é" in one id takes two.
        EXPECT_EQ(status_of(response), c.status);
        EXPECT_EQ(body_of(response), c.answer);
        EXPECT_EQ(response, head(c.status, c.answer.size()) + c.answer);
    }
    auto seen = calls();
    // Just the two tools/call cases with an id reach the handler. The one without an id is
    // accepted with 202 but runs nothing. The requests go one after the other, so the order here
    // is the table's.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].dump(), R"({"name":"recall","arguments":{"q":[1]}})");
    // Params that are no object count as empty: no name, and an empty object for the arguments.
    EXPECT_EQ(seen[1].dump(), R"({"name":"","arguments":{}})");
}

TEST_F(McpServer, ToolsListHasEveryRowInTableOrder) {
    auto response = round_trip(port, post(bearer, R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"));
    ASSERT_EQ(status_of(response), "200 OK");
    auto answer = Json::parse(body_of(response));
    const auto& tools = answer["result"]["tools"];
    const auto table = pimu::agent::tool_table();
    // A tool added to or taken from the table has to change this number. The check also comes
    // before the loop, which uses the table's positions to index the answer.
    ASSERT_EQ(tools.size(), 43u);
    for (std::size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(std::string(table[i].name));
        // The dumped text is compared, and ordered_json keeps keys in the order they were added,
        // so the order name, description, inputSchema is checked as well.
        EXPECT_EQ(
            tools[i].dump(),
            (Json{{"name", table[i].name}, {"description", table[i].description}, {"inputSchema", table[i].schema()}})
                .dump());
    }
}

TEST(McpToolResult, ThePictureComesFirstAndOnlyOnSuccess) {
    using pimu::agent::ToolResult;
    EXPECT_EQ(
        server::tool_call_result(ToolResult::ok("Looked."), std::string("AAAA")).dump(),
        R"({"content":[{"type":"image","data":"AAAA","mimeType":"image/jpeg"},{"type":"text","text":"Looked."}],"isError":false})");
    // A picture is passed in here as well, so it is the failed result that keeps it out of the
    // answer, not the lack of one.
    EXPECT_EQ(server::tool_call_result(ToolResult::fail("No."), std::string("AAAA")).dump(),
              R"({"content":[{"type":"text","text":"No."}],"isError":true})");
    EXPECT_EQ(server::tool_call_result(ToolResult::ok("Done."), std::nullopt).dump(),
              R"({"content":[{"type":"text","text":"Done."}],"isError":false})");
}

TEST(McpContentLength, ReadLikeAnUnsignedNumberWithOneOptionalPlus) {
    // 18446744073709551615 is the largest 64-bit value; one more gives 0 and does not wrap round.
    // "007" is read as decimal 7. Text that cannot be read gives 0 as well, so a caller cannot
    // tell it from a real "0".
    const std::pair<std::string_view, std::uint64_t> cases[] = {
        {"0", 0},
        {"17", 17},
        {"+17", 17},
        {"++17", 0},
        {"+", 0},
        {"", 0},
        {"-1", 0},
        {"1 2", 0},
        {"0x10", 0},
        {"007", 7},
        {"18446744073709551615", 18446744073709551615u},
        {"18446744073709551616", 0},
        {"4e3", 0},
    };
    for (auto [text, n] : cases)
        EXPECT_EQ(server::parse_content_length(text), n) << text;
}

TEST_F(McpServer, ConnectionsBeyondTheCapWaitForAFreeSlot) {
    m_server.reset();
    start({.max_connections = 2});
    // Three arrivals open it. The two calls alone cannot, so both keep their connection slots
    // until the test arrives.
    m_gate = std::make_unique<std::latch>(3);  // two calls and the test
    const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"slow"}})";
    Client a(port), b(port);
    ASSERT_TRUE(a.send(post(bearer, call)));
    ASSERT_TRUE(b.send(post(bearer, call)));
    // Both slots must be in use before the third client connects; otherwise it might get one of
    // them and be served at once.
    ASSERT_TRUE(pimu::test::wait_until([&] { return calls().size() == 2; }));
    Client third(port);
    ASSERT_TRUE(third.connected());  // queued by the system
    ASSERT_TRUE(third.send(post(bearer, ping)));
    // The request has been sent already, so an answer could come at any time. Since this takes
    // nothing from the socket, the read at the end still gets the answer from its first byte.
    EXPECT_FALSE(third.readable_within(300ms)) << "served beyond the cap";
    m_gate->arrive_and_wait();  // both calls end
    EXPECT_EQ(status_of(a.read_all()), "200 OK");
    EXPECT_EQ(status_of(b.read_all()), "200 OK");
    EXPECT_EQ(third.read_all(), head("200 OK", 36) + ping_answer);
}

TEST_F(McpServer, ATokenHolderIsServedWhileConnectionsWithoutItHangAround) {
    m_server.reset();
    // With a limit of an hour, the time-out cannot clear the idle connections away during the
    // test: the request has to be served beside them.
    start({.read_timeout = 1h});
    // More silent connections than requests are served at once, each stopped inside its head.
    std::vector<std::unique_ptr<Client>> idle;
    // Each head stops in the middle of a header line, so the server has bytes to work on but no
    // complete request to answer.
    for (int i = 0; i < 40; ++i) {
        idle.push_back(std::make_unique<Client>(port));
        ASSERT_TRUE(idle.back()->send("POST /mcp HTTP/1.1\r\nX-Slow: a"));
    }
    EXPECT_EQ(round_trip(port, post(bearer, ping)), head("200 OK", 36) + ping_answer);
}

// Sends `request` on `count` connections opened at once, and reads each answer to its end.
std::vector<std::string> burst(std::uint16_t port, const std::string& request, int count) {
    // A connection first writes, while `sent` is below the request's size, then reads into `got`,
    // then is `done`. One thread moves all of them forward through poll.
    struct Conn {
        int fd = -1;
        std::size_t sent = 0;
        std::string got;
        bool done = false;
    };
    std::vector<Conn> conns(static_cast<std::size_t>(count));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    for (auto& c : conns) {
        // Non-blocking, so connect returns at once and all the connections are under way together.
        // poll reports the socket when the connection is made or has failed; a failed one shows up
        // in the first send.
        c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        (void)::connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);  // in progress
    }
    // A limit for the whole burst. What is unfinished by then is returned as it stands, and an
    // empty answer counts as unanswered.
    const auto until = std::chrono::steady_clock::now() + 120s;
    std::vector<pollfd> fds;
    char buf[8192];
    for (;;) {
        fds.clear();
        // Built anew in each round from the open connections, in the order of `conns`, because the
        // loop after poll matches the two lists by position.
        for (auto& c : conns)
            if (!c.done)
                fds.push_back({c.fd, static_cast<short>(c.sent < request.size() ? POLLOUT : POLLIN), 0});
        if (fds.empty() || std::chrono::steady_clock::now() > until)
            break;
        // Waits a second at most, so the overall limit is looked at even when nothing happens.
        if (::poll(fds.data(), fds.size(), 1000) < 0)
            break;
        // Moves through `fds` in step with the connections that were open when the list was built.
        // A connection becomes done only after its own entry has been used, so the two stay
        // aligned.
        std::size_t i = 0;
        for (auto& c : conns) {
            if (c.done)
                continue;
            const short events = fds[i++].revents;
            if (events == 0)
                continue;
            if (c.sent < request.size()) {
                ssize_t n = ::send(c.fd, request.data() + c.sent, request.size() - c.sent, MSG_NOSIGNAL);
                if (n > 0)
                    c.sent += static_cast<std::size_t>(n);
                else if (errno != EAGAIN)
                    c.done = true;
                // Even when the last byte has just gone out, reading waits for the next round,
                // where this connection is polled for input.
                continue;
            }
            ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
            if (n > 0)
                c.got.append(buf, static_cast<std::size_t>(n));
            else if (n == 0 || errno != EAGAIN)
                c.done = true;
        }
    }
    std::vector<std::string> answers;
    for (auto& c : conns) {
        // Kept in the order of the connections, partial or empty answers included, so the caller
        // gets exactly `count` entries.
        answers.push_back(c.got);
        ::close(c.fd);
    }
    return answers;
}

// A burst of connections whose requests arrive whole is accepted faster than it is read: every
// request is still answered, by a serving thread or with a 401, none closed unanswered.
TEST_F(McpServer, EveryWholeRequestOfABurstIsAnswered) {
    struct Case {
        const char* name;
        std::string auth, answer;
    };
    for (const auto& c : {Case{"with the token", bearer, head("200 OK", 36) + ping_answer},
                          Case{"without it", "Bearer wrong", head("401 Unauthorized", 0)}}) {
        SCOPED_TRACE(c.name);
        auto answers = burst(port, post(c.auth, ping), 500);
        int unanswered = 0;
        // Empty answers are counted, to give one number in place of hundreds of failures; a cut or
        // wrong answer fails by itself.
        for (const auto& a : answers) {
            if (a.empty())
                ++unanswered;
            else
                EXPECT_EQ(a, c.answer);
        }
        EXPECT_EQ(unanswered, 0);
    }
}

TEST_F(McpServer, AHeadThatTricklesInIsCutAtItsDeadline) {
    m_server.reset();
    // Bytes about 20 ms apart would renew a limit that started again with each read. Only a
    // deadline for the whole head can end this request after 300 ms.
    start({.read_timeout = 300ms});
    Client slow(port);
    ASSERT_TRUE(slow.send("POST /mcp HTTP/1.1\r\nX-Slow: "));
    // A byte at a time, each well within the limit, until the server answers or closes.
    bool ended = pimu::test::wait_until(
        [&] {
            // This check is also the pause between bytes: it waits up to 20 ms. It is true for a
            // close as well as for an answer, and the read after the loop tells which it was.
            if (slow.readable_within(20ms))
                return true;
            (void)slow.send("a");
            return false;
        },
        20s);
    ASSERT_TRUE(ended) << "the head never ended";
    EXPECT_EQ(slow.read_all(), head("401 Unauthorized", 0));  // the head ended with the deadline
}

TEST_F(McpServer, AToolThatThrowsFailsAloneAndTheServerGoesOn) {
    const std::string call = R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"throws"}})";
    auto answer = Json::parse(body_of(round_trip(port, post(bearer, call))));
    EXPECT_EQ(answer["result"]["isError"], true) << answer.dump();
    // Only the start is compared, since the rest comes from the exception and its wording depends
    // on the system and the standard library.
    EXPECT_TRUE(answer["result"]["content"][0]["text"].get<std::string>().starts_with("The throws tool failed: "))
        << answer.dump();
    EXPECT_EQ(round_trip(port, post(bearer, ping)), head("200 OK", 36) + ping_answer);
}

namespace {

// The accept thread of the only server running, and how often it has gone to sleep, read from
// /proc through a descriptor opened beforehand (there may be none to spare later).
class AcceptThread {
public:
    AcceptThread() = default;
    AcceptThread(const AcceptThread&) = delete;
    AcceptThread& operator=(const AcceptThread&) = delete;
    // The thread names itself once it runs.
    bool find() {
        // The process's threads are listed here, and "comm" gives each one's name followed by a
        // line feed, hence the "\n" in the comparison. Once a descriptor is held, later matches
        // are passed over and none is opened without being closed. Before the thread has named
        // itself nothing matches, so callers repeat this.
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
            if (m_fd < 0 && pimu::test::read_text(task.path() / "comm") == "pimu-agent-mcp\n")
                m_fd = ::open((task.path() / "status").c_str(), O_RDONLY | O_CLOEXEC);
        return m_fd >= 0;
    }
    ~AcceptThread() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // A thread that spins never gives the processor up of its own accord; -1 when unreadable.
    long sleeps() const {
        // Reading from offset 0 makes the kernel write the status out afresh, so one descriptor
        // gives the current count each time.
        char buf[4096];
        ssize_t n = ::pread(m_fd, buf, sizeof buf - 1, 0);
        if (n <= 0)
            return -1;
        std::string status(buf, static_cast<std::size_t>(n));
        constexpr std::string_view key = "voluntary_ctxt_switches:";
        // The key is also the tail of "nonvoluntary_ctxt_switches:". That line comes later in the
        // file, so the first match is the right one.
        auto at = status.find(key);
        return at == std::string::npos ? -1 : std::atol(status.c_str() + at + key.size());
    }

private:
    int m_fd = -1;
};

}  // namespace

TEST_F(McpServer, WithoutDescriptorsTheAcceptLoopWaitsThenServes) {
    pimu::test::TempHome home;  // for the log line
    AcceptThread acceptor;
    // Has to succeed before the descriptors are used up, because find() opens files.
    ASSERT_TRUE(pimu::test::wait_until([&] { return acceptor.find(); }));
    // Made now, because client and server share one process and its limit: later there would be no
    // descriptor for it.
    sys::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(client);

    // Every descriptor below a lowered limit taken: the server's accept fails with EMFILE.
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    // The limit is one above the highest number in use. With 37 as the highest, it becomes 38:
    // open descriptors stay below it, no higher number can be given out, and just the gaps
    // underneath are left to fill.
    int highest = 0;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd"))
        highest = std::max(highest, std::stoi(fd.path().filename().string()));
    rlimit low = old;
    // Only the soft limit goes down; the hard one stays, so the old value can be set again without
    // privileges.
    low.rlim_cur = static_cast<rlim_t>(highest + 1);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> taken;
    // dup takes the lowest free number each time, so the gaps fill up until it fails.
    for (int fd; (fd = ::dup(0)) >= 0;)
        taken.push_back(fd);

    const long before = acceptor.sleeps();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    // The system completes the connection from the listening queue although the server cannot
    // accept it. The result is kept for later, because an assertion that returned here would leave
    // the process without descriptors and with the low limit.
    const bool connected = ::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    const std::string request = post(bearer, ping);
    const bool sent =
        ::send(client.get(), request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    // It waits for descriptors asleep, again and again, rather than retrying without pause.
    const bool waits = pimu::test::wait_until([&] { return acceptor.sleeps() >= before + 3; }, 15s);
    // Descriptors and limit are given back before the results are checked, so a failure cannot
    // starve the tests that follow.
    for (int fd : taken)
        ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);

    ASSERT_TRUE(connected && sent);
    EXPECT_TRUE(waits) << "the accept loop spins while it cannot take the connection";
    // Without a limit on receiving, a connection that was lost would hang the test; now recv fails
    // after 20 seconds and the comparison reports the missing answer.
    timeval limit{20, 0};
    ::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string answer;
    char buf[4096];
    for (ssize_t n; (n = ::recv(client.get(), buf, sizeof buf, 0)) > 0;)
        answer.append(buf, static_cast<std::size_t>(n));
    EXPECT_EQ(answer, head("200 OK", 36) + ping_answer);
}

TEST_F(McpServer, AClientThatLeavesBeforeItsAnswerHurtsNothing) {
    // Keeps the answer back until the client is gone, so that the server surely writes to a closed
    // connection.
    m_gate = std::make_unique<std::latch>(2);  // the call and the test
    {
        // An answer of 3 MB takes many writes: those after the client's reset must not end us.
        Client gone(port);
        // The handler repeats the name, so the answer is as large as the request, which stays
        // below the 4,194,304-byte limit for a body.
        const std::string name(3'000'000, 'x');
        ASSERT_TRUE(gone.send(
            post(bearer, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + name + R"("}})")));
        // Once the call is recorded, the request has been read in full; leaving this scope then
        // closes the client between its request and its answer.
        ASSERT_TRUE(pimu::test::wait_until([&] { return calls().size() == 1; }));
    }
    m_gate->arrive_and_wait();
    // A SIGPIPE would have ended the test process, server and all, so an answer here shows that
    // the write failed quietly.
    EXPECT_EQ(round_trip(port, post(bearer, ping)), head("200 OK", 36) + ping_answer);
}

TEST_F(McpServer, ASilentClientIsDroppedAfterTheReadTimeOut) {
    m_server.reset();
    start({.read_timeout = 200ms});
    Client idle(port);
    ASSERT_TRUE(idle.send("POST /mcp HTTP/1.1\r\n"));  // then nothing
    Client silent(port);
    // Not the same as "nothing sent" in the status table: there the client ends its sending side
    // and gets 401, while here it stays open and silent and is closed without a word. One started
    // request line is enough to get an answer.
    EXPECT_EQ(silent.read_all(), "");                           // closed without an answer
    EXPECT_EQ(status_of(idle.read_all()), "401 Unauthorized");  // the headers ended with the time-out
}

TEST_F(McpServer, DroppingTheServerEndsItsConnections) {
    Client idle(port);
    ASSERT_TRUE(idle.connected());
    ASSERT_TRUE(idle.send("POST /mcp HTTP/1.1\r\n"));
    m_server.reset();
    // Whether an answer comes is left open; what counts is that the connection ends within 5
    // seconds once the server is gone.
    EXPECT_EQ(idle.read_all(5s).find("<timed out>"), std::string::npos);
    Client late(port);
    EXPECT_FALSE(late.connected());
}

TEST(McpServerStart, WithoutSecureRandomBytesTheServerStaysOff) {
    // The second argument takes the place of the source of random bytes, and false means that it
    // has none to give. Without a token, start has to fail.
    server::Server off({}, [](std::span<unsigned char>) { return false; });
    EXPECT_FALSE(off.start([](std::string_view, const Json&) { return Json::object(); }));
    EXPECT_FALSE(off.record());
    EXPECT_FALSE(off.start([](std::string_view, const Json&) { return Json::object(); }));  // never retried
}

// ---- The application's side ----------------------------------------------------------------

namespace {

class McpApp : public ::testing::Test {
protected:
    // No server is set up here, because one test needs a server whose random source fails; each
    // test adds its own before it calls write_mcp_config.
    void SetUp() override {
        env.app.states().manage(std::make_shared<pimu::agent::Approvals>(pimu::agent::ApprovalTiming{60s}));
    }
    // Goes through the real socket with the running server's port and token. An error status has
    // no body, and parsing the empty text then throws, so a refused request cannot pass for a
    // result.
    std::string call(const server::Record& r, const Json& params) {
        Json request{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", params}};
        return body_of(round_trip(r.port, post("Bearer " + r.token, request.dump())));
    }
    pimu::test::AgentEnv env;
};

}  // namespace

TEST_F(McpApp, TheConfigurationFileOnceTheApplicationIsReady) {
    env.app.states().manage(std::make_shared<server::Server>());
    EXPECT_FALSE(server::write_mcp_config(env.app));  // start-up has not finished
    EXPECT_FALSE(std::filesystem::exists(server::config_path()));

    pimu::mark_ready(env.app.states());
    // This call also starts the server, so record() has a value from here on.
    auto path = server::write_mcp_config(env.app);
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, env.home.data() / "agent-mcp.json");
    auto record = env.app.state<server::Server>()->record();
    ASSERT_TRUE(record);
    // Written out in full, to fix the key order, the two-space indentation and the missing line
    // feed at the end.
    const std::string expected =
        "{\n"
        "  \"mcpServers\": {\n"
        "    \"pimu\": {\n"
        "      \"type\": \"http\",\n"
        "      \"url\": \"http://127.0.0.1:" +
        std::to_string(record->port) +
        "/mcp\",\n"
        "      \"headers\": {\n"
        "        \"Authorization\": \"Bearer " +
        record->token +
        "\"\n"
        "      }\n"
        "    }\n"
        "  }\n"
        "}";
    EXPECT_EQ(pimu::test::read_text(*path), expected);
    struct stat st {};
    ASSERT_EQ(::stat(path->c_str(), &st), 0);
    // The file holds the token, so only its owner may read or write it. The mask drops the file
    // type bits and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(env.home.data().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Rewritten at each call, with the same port and token.
    std::filesystem::remove(*path);
    ASSERT_TRUE(server::write_mcp_config(env.app));
    EXPECT_EQ(pimu::test::read_text(*path), expected);
}

TEST_F(McpApp, NoConfigurationWhenTheServerCannotStart) {
    env.app.states().manage(
        std::make_shared<server::Server>(server::Timing{}, [](std::span<unsigned char>) { return false; }));
    pimu::mark_ready(env.app.states());
    EXPECT_FALSE(server::write_mcp_config(env.app));
    EXPECT_FALSE(std::filesystem::exists(server::config_path()));
}

TEST_F(McpApp, ToolCallsGoThroughTheExecutorAndItsCards) {
    env.app.states().manage(std::make_shared<server::Server>());
    pimu::mark_ready(env.app.states());
    ASSERT_TRUE(server::write_mcp_config(env.app));
    auto record = *env.app.state<server::Server>()->record();

    // Level 0 runs at once: find_files finds the file in the temporary home.
    pimu::test::write_text(env.home.path() / "Documents/pimu-mcp-marker.txt", "x");
    auto found = Json::parse(call(record, {{"name", "find_files"}, {"arguments", {{"query", "pimu-mcp-marker"}}}}));
    EXPECT_EQ(found["result"]["isError"], false) << found.dump();
    EXPECT_NE(found["result"]["content"][0]["text"].get<std::string>().find("pimu-mcp-marker.txt"), std::string::npos)
        << found.dump();
    // No card was shown for this call: the tool ran without anyone being asked.
    EXPECT_TRUE(env.payloads("agent-approval").empty());

    // Level 1 asks the island; the answer comes back through the island's decision.
    std::thread deny([&] { pimu::agent::approvals(env.app)->decide(env.card_id(1), "deny"); });
    auto refused = Json::parse(call(record, {{"name", "open_app"}, {"arguments", {{"name", "Calculator"}}}}));
    deny.join();
    EXPECT_EQ(refused["result"]["isError"], true);
    auto card = Json::parse(env.payloads("agent-approval").at(0));
    EXPECT_EQ(card["tool"], "open_app");

    // An unknown tool is the executor's error, not a protocol error.
    auto unknown = Json::parse(call(record, {{"name", "no_such_tool"}}));
    EXPECT_EQ(unknown["result"].dump(),
              R"({"content":[{"type":"text","text":"There is no tool named no_such_tool."}],"isError":true})");
}

TEST_F(McpApp, SeeScreenHandsOverThePictureItLeft) {
    // The capture itself is the dispatcher's; here a runner stands for it and leaves a picture.
    pimu::agent::ExecutorSetup setup;
    // Replaces just the step that runs the tool. The approval before it and the hand-over of the
    // picture after it stay real, and other tools still go to the default runner.
    setup.runner = [](const pimu::App& app, std::string_view name, const Json& args) {
        if (name != "see_screen")
            return pimu::agent::default_tool_runner(app, name, args);
        pimu::agent::screen_image(app)->fill("SlBFRw==");
        return pimu::agent::ToolResult::ok("This is the screen.");
    };
    env.app.states().manage(std::make_shared<pimu::agent::ExecutorSetup>(std::move(setup)));
    env.app.states().manage(std::make_shared<server::Server>());
    pimu::mark_ready(env.app.states());
    ASSERT_TRUE(server::write_mcp_config(env.app));
    auto record = *env.app.state<server::Server>()->record();

    std::thread allow([&] { pimu::agent::approvals(env.app)->decide(env.card_id(1), "allow"); });
    auto seen = Json::parse(call(record, {{"name", "see_screen"}}));
    allow.join();
    EXPECT_EQ(
        seen["result"].dump(),
        R"({"content":[{"type":"image","data":"SlBFRw==","mimeType":"image/jpeg"},{"type":"text","text":"This is the screen."}],"isError":false})");
    // The answer took the picture out of the store, so it cannot turn up again in a later call.
    EXPECT_FALSE(pimu::agent::screen_image(env.app)->take());

    // Refused: a picture left over from before is taken and dropped, never handed out later.
    pimu::agent::screen_image(env.app)->fill("b2xk");
    // The second card of this test; the first belonged to the call that was allowed.
    std::thread deny([&] { pimu::agent::approvals(env.app)->decide(env.card_id(2), "deny"); });
    auto refused = Json::parse(call(record, {{"name", "see_screen"}}));
    deny.join();
    EXPECT_EQ(refused["result"]["isError"], true);
    // Text alone: the old picture was not attached to the refusal.
    EXPECT_EQ(refused["result"]["content"].size(), 1u);
    EXPECT_FALSE(pimu::agent::screen_image(env.app)->take());
}
