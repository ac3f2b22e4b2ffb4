// HTTP requests with the program's time-out and proxy rules, response bodies read under a byte cap,
// a line reader for streamed answers, URLs as libcurl reads and writes them, and Base64.
//
// Requests block the calling thread: make them on a worker thread (the runtime's blocking pool),
// never on the main thread or inside a coroutine. A client and its responses belong to one thread
// at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct Curl_URL;  // libcurl's CURLU

namespace pimu::net {

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    // Asked while the request waits on the network, at least every 25 ms; once it answers true the
    // transfer ends with the error `stopped_error`. Empty: the request runs to its end or time-out.
    std::function<bool()> stop;
    // Headers libcurl would add by itself that this request must not carry (such as "Accept").
    std::vector<std::string> without;
    // A PEM file of the certificate authorities an https server is checked against, in place of
    // the system's (a test's own authority). Empty: the system's.
    std::string ca_file;
};

// The transport error of a request whose `stop` answered true.
inline constexpr std::string_view stopped_error = "stopped";

// A response whose headers have arrived; the body is pulled piece by piece. Dropping it ends the
// transfer and closes the connection, whatever is left unread.
class Response {
public:
    ~Response();
    Response(Response&&) noexcept;
    Response& operator=(Response&&) noexcept;

    [[nodiscard]] long status() const;
    // The final header block, in order, names as the server wrote them.
    [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& headers() const;
    // The first header of that name (ASCII case ignored).
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
    // The body's length when the server announced an exact one; nothing for chunked or
    // close-delimited bodies.
    [[nodiscard]] std::optional<std::uint64_t> content_length() const;

    // The next piece of the body as it arrives; nothing at its end. The error is the transport's
    // own text (a time-out, a reset, a short body), untranslated.
    [[nodiscard]] std::expected<std::optional<std::string>, std::string> next_chunk();

    struct Impl;

private:
    explicit Response(std::unique_ptr<Impl> impl);
    friend class HttpClient;
    std::unique_ptr<Impl> m_impl;
};

// A client for one request or a short series of them.
class HttpClient {
public:
    // Sends the request and waits for the response's headers. The error is the transport's text.
    [[nodiscard]] std::expected<Response, std::string> send(const Request& request) const;

    [[nodiscard]] std::chrono::seconds timeout() const { return m_timeout; }
    [[nodiscard]] std::chrono::seconds connect_timeout() const { return m_connect_timeout; }
    [[nodiscard]] bool uses_proxy() const { return m_proxy; }

private:
    friend std::expected<HttpClient, std::string> http_client(std::string_view url, std::chrono::seconds limit,
                                                              std::chrono::seconds connect_limit);
    HttpClient(std::chrono::seconds timeout, std::chrono::seconds connect_timeout, bool proxy)
        : m_timeout(timeout), m_connect_timeout(connect_timeout), m_proxy(proxy) {}
    std::chrono::seconds m_timeout;
    std::chrono::seconds m_connect_timeout;
    bool m_proxy;
};

// A client whose requests may take `limit` in all and min(limit, 10 s) to connect. For a loopback
// URL it uses no proxy at all (neither configured nor from the environment); otherwise libcurl's
// usual proxy variables apply. Only http and https are spoken; redirects are not followed.
[[nodiscard]] std::expected<HttpClient, std::string> http_client(std::string_view url, std::chrono::seconds limit);
// The same with its own limit for the connection.
[[nodiscard]] std::expected<HttpClient, std::string> http_client(std::string_view url, std::chrono::seconds limit,
                                                                 std::chrono::seconds connect_limit);

// One URL parsed by libcurl: every check and rewrite of an address the user gave goes through it,
// so the program reads an address the way its requests will.
class Url {
public:
    enum class Part { Whole, Scheme, User, Password, Host, Port, Path, Query, Fragment };

    Url();
    ~Url();
    Url(const Url&) = delete;
    Url& operator=(const Url&) = delete;

    // Reads `text` as the whole URL; `any_scheme` also takes schemes libcurl does not speak. The
    // error is libcurl's own words.
    [[nodiscard]] std::expected<void, std::string> parse(std::string_view text, bool any_scheme = true);
    // The part, or libcurl's words for why there is none (an absent user, query ...). The whole URL
    // leaves out a port that is the scheme's default when `drop_default_port`.
    [[nodiscard]] std::expected<std::string, std::string> get(Part part, bool drop_default_port = false) const;
    void set(Part part, std::string_view value);
    void clear(Part part);

private:
    Curl_URL* m_handle;
};

// True when the URL's host is localhost, ends in ".localhost", or is 0.0.0.0, 127.x.x.x, ::, ::1
// or ::ffff:127.x.x.x. Host names are never resolved.
[[nodiscard]] bool is_loopback_url(std::string_view url);

// The whole body when it is at most `limit` bytes. An announced length over the limit fails before
// any body byte is read; a body that grows past it fails at the piece that crosses it. Errors are
// translated: "The server's answer is too large." or "Network error: {error}".
[[nodiscard]] std::expected<std::string, std::string> read_body_limited(Response response, std::size_t limit);

// The first `limit` bytes of an error reply's body, the rest left unread: a long error page still
// says what went wrong in its first part. A body that cannot be read counts as empty.
[[nodiscard]] std::string read_error_body(Response response, std::size_t limit);

// Splits a streamed body (server-sent events, JSON lines) into lines as they arrive. A line ends at
// "\n"; a "\r" before it is dropped; a last line without "\n" is returned at the end of the body.
class LineReader {
public:
    LineReader(Response response, std::size_t max_line_bytes);

    // The next line; nothing at the end of the body. Errors are translated like read_body_limited's
    // (a line longer than `max_line_bytes` is "The server's answer is too large.").
    [[nodiscard]] std::expected<std::optional<std::string>, std::string> next_line();

    [[nodiscard]] const Response& response() const { return m_response; }

private:
    Response m_response;
    std::size_t m_max_line_bytes;
    std::string m_buffer;
    std::size_t m_scanned = 0;  // bytes of m_buffer known to hold no "\n"
    bool m_ended = false;
};

// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
[[nodiscard]] std::string base64_encode(std::string_view bytes);
// Base64url (RFC 4648 section 5 alphabet) without padding: 16 bytes give 22 characters, 32 give 43.
[[nodiscard]] std::string base64url_encode(std::string_view bytes);

}  // namespace pimu::net
