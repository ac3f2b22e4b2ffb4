/*
 * Checks the HTTP client against small servers on the loopback interface, so that no test needs an
 * outside network. A test gives a server a scripted answer, sends a request through a client made
 * for that URL, and then reads the response either as one size-limited body or line by line. Tests
 * that care about the connection also look at what the server received or whether the client hung
 * up. Some change the language or the proxy variables, which belong to the whole process, so the
 * order of those changes matters.
 */
#include "core/net.hpp"
#include "support/env_scope.hpp"

#include <cstdlib>
#include <optional>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/i18n.hpp"
#include "support/http_server.hpp"

namespace net = pimu::net;
using pimu::test::LoopbackServer;
using namespace std::chrono_literals;

namespace {

// The size error expected from both read_body_limited and LineReader, in its English wording.
const std::string too_large = "The server's answer is too large.";

// The messages are checked in English whatever the machine's locale says.
struct English : ::testing::Environment {
    void SetUp() override { pimu::i18n::set_requested_language("en"); }
};
// The variable exists so that the registration runs during static initialisation, before the tests
// start. GoogleTest takes ownership of the environment object, so nothing here deletes it.
const auto* const english = ::testing::AddGlobalTestEnvironment(new English);

// The URL is needed when the client is made, not only in the request, because the choice of proxy
// depends on its host.
net::HttpClient client_for(const std::string& url, std::chrono::seconds limit = 30s) {
    auto client = net::http_client(url, limit);
    EXPECT_TRUE(client) << client.error();
    return *client;
}

// The "send: " prefix keeps a failure before the body apart from one while reading it. A test that
// expects an error starting with "Network error: " therefore cannot pass because the request
// itself failed.
std::expected<std::string, std::string> get_limited(const LoopbackServer& server, std::size_t limit,
                                                    std::chrono::seconds time_limit = 30s) {
    auto response = client_for(server.url(), time_limit).send({.url = server.url()});
    if (!response)
        return std::unexpected("send: " + response.error());
    return net::read_body_limited(std::move(*response), limit);
}

using pimu::test::EnvScope;

// A loopback port nobody listens on.
std::uint16_t closed_port() {
    // The port in the zeroed address is 0, which asks the kernel to pick a free one; getsockname
    // then reads it back in network byte order. The socket is closed without ever listening, so a
    // connection to that port is refused at once.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

}  // namespace

TEST(IsLoopbackUrl, RecognisesLoopbackHostsWithoutResolving) {
    struct Case {
        const char* url;
        bool expected;
    };
    const Case cases[] = {
        {"http://localhost:11434/v1/models", true},
        {"http://LOCALHOST/", true},
        {"https://app.localhost/x", true},
        {"http://127.5.6.7:8080", true},
        {"http://0.0.0.0:1234/", true},
        {"http://[::1]:8080/", true},
        {"http://[::]/", true},
        {"http://[::ffff:127.0.0.1]/", true},
        {"http://user:pw@127.0.0.1/", true},
        {"http://10.0.0.1/", false},
        {"http://[::2]/", false},
        {"http://[::ffff:10.0.0.1]/", false},
        {"http://localhost.example.com/", false},
        {"http://notlocalhost/", false},
        {"https://api.anthropic.com/v1/messages", false},
        {"not a url", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(net::is_loopback_url(c.url), c.expected);
    }
}

// Nothing is sent here; only the settings are read. The connect limit is ten seconds unless the
// total limit is shorter: 60s gives 10s, 5s gives 5s.
TEST(HttpClient, TimeLimitsAndProxyChoice) {
    auto remote = client_for("https://example.com/", 60s);
    EXPECT_EQ(remote.timeout(), 60s);
    EXPECT_EQ(remote.connect_timeout(), 10s);
    EXPECT_TRUE(remote.uses_proxy());
    auto local = client_for("http://127.0.0.1:1/", 5s);
    EXPECT_EQ(local.connect_timeout(), 5s);
    EXPECT_FALSE(local.uses_proxy());
}

TEST(Base64, EncodesRfc4648Vectors) {
    struct Case {
        std::string bytes, expected;
    };
    // "f" is 01100110: its first six bits are 25, "Z", and the last two padded with zeros are 32,
    // "g", followed by two "=". The case with a zero byte passes its length, since a plain literal
    // would end at that byte. The last two cases need "+" and "/", which the URL variant of the
    // alphabet replaces.
    const Case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xff\xfe\x00", 3), "//4A"},
        {"\xfb\xff", "+/8="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(net::base64_encode(c.bytes), c.expected);
    }
    std::string long_text = net::base64_encode(std::string(100'000, 'a'));
    // 100,000 bytes make 33,334 groups of three, the last one padded, and each gives four
    // characters. There are no line breaks, unlike in MIME encoding.
    EXPECT_EQ(long_text.size(), 133'336u);
    EXPECT_EQ(long_text.find('\n'), std::string::npos);
}

TEST(ReadBodyLimited, AppliesTheLimitToAnnouncedAndReceivedLengths) {
    const std::string hundred(100, 'b');
    struct Case {
        const char* name;
        LoopbackServer::Handler handler;
        std::size_t limit;
        std::optional<std::string> body;  // else the error
        std::string error_prefix;
        bool cut_off = false;  // the server holds the connection open: we must close it
    };
    // The limit is inclusive: chunks of 60 and 40 bytes pass at 100, while 60 and 41 fail even
    // though the body has not ended. With 101 bytes announced and only "partial" sent, the
    // announced length alone must cause the refusal. The close-delimited body announces no length,
    // so its 100 bytes must be counted as they arrive.
    const Case cases[] = {
        {"announced exactly the limit", LoopbackServer::respond(200, hundred), 100, hundred, ""},
        {"empty body", LoopbackServer::respond(204, ""), 0, "", ""},
        {"error status still has a body", LoopbackServer::respond(500, "{\"e\":1}"), 100, "{\"e\":1}", ""},
        {"chunked exactly the limit", LoopbackServer::chunked({std::string(60, 'b'), std::string(40, 'b')}), 100,
         hundred, ""},
        {"chunked body crossing the limit, never ended",
         LoopbackServer::chunked({std::string(60, 'b'), std::string(41, 'b')}, false), 100, std::nullopt, too_large,
         true},
        {"announced one byte over the limit", LoopbackServer::announce(101, "partial"), 100, std::nullopt, too_large,
         true},
        {"close-delimited body over the limit",
         LoopbackServer::reply("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + hundred), 99, std::nullopt, too_large},
        {"body shorter than announced", LoopbackServer::reply("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort"),
         100, std::nullopt, "Network error: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server(c.handler);
        // A client that waited for the rest of a held body would end in a time-out, not these errors.
        auto result = get_limited(server, c.limit, 10s);
        if (c.body) {
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(*result, *c.body);
        } else {
            ASSERT_FALSE(result);
            EXPECT_TRUE(result.error().starts_with(c.error_prefix)) << result.error();
        }
        if (c.cut_off) {
            // The right error is not enough. The client and response inside get_limited are gone
            // by now, and the server must see the connection close, not keep a transfer running
            // for a body nobody wants.
            EXPECT_TRUE(server.wait_for_peer_closes(1, 10s));
        }
    }
}

TEST(ReadBodyLimited, ErrorsAreTranslated) {
    LoopbackServer server(LoopbackServer::announce(50));
    pimu::i18n::set_requested_language("fr");
    auto result = get_limited(server, 10, 10s);
    // English comes back before the first assertion, because a failing ASSERT leaves the function
    // and would leave French on for later tests.
    pimu::i18n::set_requested_language("en");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "La réponse du serveur est trop volumineuse.");
}

TEST(HttpClient, TotalTimeLimitEndsSlowAnswers) {
    {
        SCOPED_TRACE("no answer at all");
        LoopbackServer server(LoopbackServer::stall());
        auto response = client_for(server.url(), 1s).send({.url = server.url()});
        ASSERT_FALSE(response);
        EXPECT_NE(response.error().find("timed out"), std::string::npos) << response.error();
    }
    {
        // Bytes keep arriving, so only a limit on the whole request ends this one.
        SCOPED_TRACE("a body that never ends");
        LoopbackServer server(LoopbackServer::trickle(50ms));
        // The size limit of 1 MiB is there to stay out of the way, so that the one-second time
        // limit is what ends the read.
        auto result = get_limited(server, 1 << 20, 1s);
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().starts_with("Network error: ")) << result.error();
        EXPECT_NE(result.error().find("timed out"), std::string::npos) << result.error();
    }
}

TEST(HttpClient, LoopbackRequestsIgnoreProxySettings) {
    LoopbackServer target(LoopbackServer::respond(200, "direct"));
    LoopbackServer proxy(LoopbackServer::respond(200, "via proxy"));
    EnvScope env;
    // An exemption in the machine's own environment could send requests around the proxy and so
    // decide the result, hence both spellings are cleared.
    env.set("no_proxy", std::nullopt);
    env.set("NO_PROXY", std::nullopt);
    // With a dead proxy in the variables, a loopback request that used it would fail visibly
    // instead of reaching the target by another path.
    std::string dead = "http://127.0.0.1:" + std::to_string(closed_port());
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        env.set(name, dead);

    auto response = client_for(target.url()).send({.url = target.url()});
    ASSERT_TRUE(response) << response.error();
    auto body = net::read_body_limited(std::move(*response), 100);
    ASSERT_TRUE(body) << body.error();
    EXPECT_EQ(*body, "direct");

    // Any other host keeps the proxy settings: here the "proxy" is a loopback server, so nothing
    // leaves the machine, and the request it receives names the far host.
    env.set("http_proxy", proxy.url(""));
    // The .invalid domain is reserved and does not resolve, so an answer can only have come
    // through the proxy.
    const std::string far = "http://far.example.invalid/models";
    auto proxied = client_for(far).send({.url = far});
    ASSERT_TRUE(proxied) << proxied.error();
    auto proxied_body = net::read_body_limited(std::move(*proxied), 100);
    ASSERT_TRUE(proxied_body) << proxied_body.error();
    EXPECT_EQ(*proxied_body, "via proxy");
    ASSERT_EQ(proxy.requests().size(), 1u);
    // A request to an HTTP proxy carries the full URL in its first line; a direct one carries only
    // the path.
    EXPECT_TRUE(proxy.requests()[0].starts_with("GET " + far + " HTTP/1.1\r\n")) << proxy.requests()[0];
}

TEST(HttpClient, SendsTheRequestAndReadsTheHeaders) {
    LoopbackServer server(LoopbackServer::respond(201, "made", {"X-Answer: forty two", "Content-Type: text/plain"}));
    net::Request request{.method = "POST",
                         .url = server.url("/v1/items?x=1"),
                         .headers = {{"Content-Type", "application/json"}, {"X-Empty", ""}},
                         .body = std::string(2000, 'j')};
    auto response = client_for(server.url()).send(request);
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status(), 201);
    EXPECT_EQ(response->header("x-answer"), "forty two");
    EXPECT_EQ(response->header("missing"), std::nullopt);
    EXPECT_EQ(response->content_length(), 4u);

    ASSERT_EQ(server.requests().size(), 1u);
    const std::string sent = server.requests()[0];
    EXPECT_TRUE(sent.starts_with("POST /v1/items?x=1 HTTP/1.1\r\n")) << sent;
    EXPECT_NE(sent.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
    // libcurl leaves out a header given as a name and colon with no value, so an empty header has
    // to be passed to it in a special form to be sent at all.
    EXPECT_NE(sent.find("\r\nX-Empty:"), std::string::npos);
    EXPECT_NE(sent.find("\r\nContent-Length: 2000\r\n"), std::string::npos);
    EXPECT_EQ(sent.find("Expect:"), std::string::npos);  // no waiting for "100 Continue"
    EXPECT_TRUE(sent.ends_with("\r\n\r\n" + std::string(2000, 'j')));
}

TEST(HttpClient, RefusesOtherSchemes) {
    // Making the client succeeds even for this scheme; the refusal comes from send(). It has to be
    // explicit, because libcurl can read file URLs itself.
    auto client = client_for("file:///etc/passwd");
    auto response = client.send({.url = "file:///etc/passwd"});
    EXPECT_FALSE(response);
}

TEST(LineReader, SplitsStreamedLinesAcrossPieces) {
    // The chunk borders fall inside a line on purpose: "da" and "ta: b" must join into one. Both
    // "\r\n" and "\n" end a line, the blank line is kept as an empty string, and the last line
    // counts although no newline follows it.
    LoopbackServer server(LoopbackServer::chunked({"data: a\r\n", "da", "ta: b\n\n", "{\"done\":true}"}));
    auto response = client_for(server.url()).send({.url = server.url()});
    ASSERT_TRUE(response) << response.error();
    net::LineReader reader(std::move(*response), 64);
    std::vector<std::string> lines;
    for (;;) {
        // The result has two layers: an error, or an optional that is empty once the body has
        // ended. An empty string is a blank line, not the end.
        auto line = reader.next_line();
        ASSERT_TRUE(line) << line.error();
        if (!*line)
            break;
        lines.push_back(**line);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"data: a", "data: b", "", "{\"done\":true}"}));
}

TEST(LineReader, LongLineIsTooLarge) {
    // The line never ends: the reader must give up at its limit, not wait for the rest.
    LoopbackServer server(LoopbackServer::chunked({"ok\n", std::string(40, 'x'), std::string(40, 'x')}, false));
    auto response = client_for(server.url()).send({.url = server.url()});
    ASSERT_TRUE(response) << response.error();
    // The two pieces of 40 bytes make 80 without a newline, which passes the limit of 64. "ok"
    // arrived earlier and is still delivered before the error.
    net::LineReader reader(std::move(*response), 64);
    auto first = reader.next_line();
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(**first, "ok");
    auto line = reader.next_line();
    ASSERT_FALSE(line);
    EXPECT_EQ(line.error(), too_large);
}

TEST(HttpClient, ConnectionIsCloseOnExec) {
    // The server announces 100 bytes but sends four, so the transfer stays unfinished and the
    // connection is still open while the descriptors are examined.
    LoopbackServer server(LoopbackServer::announce(100, "held"));
    auto response = client_for(server.url()).send({.url = server.url()});
    ASSERT_TRUE(response) << response.error();
    // Our end of the connection is the descriptor whose peer is the server's port. (libcurl 7.88
    // also keeps an internal socket pair per transfer that no option reaches; our children never
    // inherit it because they are started with every descriptor above 2 closed.)
    int found = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = std::stoi(entry.path().filename().string());
        sockaddr_in peer{};
        socklen_t peer_length = sizeof peer;
        // getpeername fails for files, pipes and listening sockets, which removes them from the
        // search. The port is compared after conversion from network byte order.
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0 || peer.sin_family != AF_INET ||
            ntohs(peer.sin_port) != server.port())
            continue;
        ++found;
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
    }
    // Exactly one match is required, because with none the loop would have checked nothing and the
    // test would still pass.
    EXPECT_EQ(found, 1);
}
