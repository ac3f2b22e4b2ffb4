/*
 * Sends HTTP requests through libcurl and lets the caller pull the answer piece by piece, with
 * helpers for URLs, limited bodies, lines and base64. http_client sets the time limits and the
 * proxy choice, HttpClient::send runs the transfer until the final headers are in, and
 * Response::next_chunk drives it on from there. No thread is started: the transfer moves only
 * while one of these calls runs, and libcurl's callbacks store what arrives in the shared Impl.
 * read_body_limited, read_error_body and LineReader take over a Response and read it through
 * next_chunk.
 */
#include "core/net.hpp"

#include <algorithm>
#include <charconv>
#include <mutex>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include "core/i18n.hpp"
#include "core/text.hpp"

namespace pimu::net {

namespace {

// A header line's blanks; the line's own end was cut before.
constexpr std::string_view header_blanks = " \t\r\n";

// The static runs libcurl's global setup once, also when several threads arrive together; a
// failure is remembered and reported to every later caller.
std::expected<void, std::string> global_init() {
    static CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK)
        return std::unexpected(std::string(curl_easy_strerror(code)));
    return {};
}

std::string too_large() {
    return i18n::translate("The server's answer is too large.");
}

std::string network_error(std::string_view error) {
    return i18n::translate("Network error: {error}", {{"error", error}});
}

}  // namespace

// ---- Response ---------------------------------------------------------------------------------------

// One transfer driven by its own multi handle, so the body can be pulled a piece at a time: the
// write callback keeps one piece and pauses the transfer until that piece is taken.
struct Response::Impl {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    curl_slist* header_list = nullptr;
    // libcurl reads the body from here without copying it, so it must stay unchanged for as long
    // as the transfer runs.
    std::string request_body;
    std::function<bool()> stop;
    bool no_body = false;
    // libcurl holds the address of this buffer and of the Impl itself, so an Impl must not move in
    // memory; only the pointer to it does.
    char error_buffer[CURL_ERROR_SIZE] = {};

    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    // Ends the loop in send; set by the blank line after a final header block, or by the first
    // piece of body.
    bool headers_done = false;
    bool body_started = false;

    std::string pending;  // one piece of the body, not yet taken
    bool paused = false;
    bool done = false;
    CURLcode result = CURLE_OK;
    // Text for failures that do not come from the easy handle: a multi handle error or a stop.
    // error_text prefers it.
    std::string multi_error;

    // The easy handle must leave the multi handle before either is cleaned up, and the header list
    // must outlive the easy handle that uses it. The checks cover a send that failed with only one
    // handle created.
    ~Impl() {
        if (multi && easy)
            curl_multi_remove_handle(multi, easy);
        if (easy)
            curl_easy_cleanup(easy);
        if (multi)
            curl_multi_cleanup(multi);
        curl_slist_free_all(header_list);
    }

    std::string error_text() const {
        if (!multi_error.empty())
            return multi_error;
        if (error_buffer[0] != '\0')
            return error_buffer;
        return curl_easy_strerror(result);
    }

    // Lets libcurl make progress on the transfer once.
    void step() {
        int running = 0;
        CURLMcode code = curl_multi_perform(multi, &running);
        if (code != CURLM_OK) {
            // A broken multi handle will send no completion message, so the transfer is marked as
            // ended here; otherwise the loops in send and next_chunk would go on.
            done = true;
            result = CURLE_RECV_ERROR;
            multi_error = curl_multi_strerror(code);
            return;
        }
        int queued = 0;
        // This multi handle has a single transfer, so a completion message can only be about ours.
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg == CURLMSG_DONE) {
                done = true;
                result = message->data.result;
            }
        }
    }

    // Waits for the socket (or libcurl's next timer), at most a second; with a stop check, at most
    // 25 ms, and a stop ends the transfer.
    void wait() {
        curl_multi_poll(multi, nullptr, 0, stop ? 25 : 1000, nullptr);
        // Asked on the caller's own thread, after each poll; a transfer that has already ended
        // keeps its own result.
        if (stop && !done && stop()) {
            done = true;
            result = CURLE_ABORTED_BY_CALLBACK;
            multi_error = std::string(stopped_error);
        }
    }

    void resume() {
        if (paused && pending.empty()) {
            // Cleared before the call, because on_body may run inside curl_easy_pause and set it
            // again for a further piece.
            paused = false;
            curl_easy_pause(easy, CURLPAUSE_CONT);  // may hand over the held piece right away
        }
    }

    // libcurl's own socket() call leaves the descriptor inheritable; every one of ours is close-on-exec.
    static curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
        return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    }

    // Gets one header line per call. It returns the full length even for lines it ignores, as
    // libcurl takes another count for an error and ends the transfer.
    static size_t on_header(char* data, size_t size, size_t count, void* self_ptr) {
        auto* self = static_cast<Impl*>(self_ptr);
        std::size_t length = size * count;
        if (self->body_started)
            return length;  // trailers of a chunked body
        std::string_view line(data, length);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.remove_suffix(1);
        if (line.starts_with("HTTP/")) {
            // A new header block: an interim 1xx answer's block is replaced by the final one.
            self->headers.clear();
            self->headers_done = false;
            std::size_t space = line.find(' ');
            long code = 0;
            if (space != std::string_view::npos) {
                std::string_view rest = line.substr(space + 1);
                // For "HTTP/1.1 200 OK" the parse starts at "200 OK" and stops at the blank,
                // giving 200; without a number the code stays 0.
                std::from_chars(rest.data(), rest.data() + rest.size(), code);
            }
            self->status = code;
        } else if (line.empty()) {
            // The blank line after a 1xx block does not count as the end, so send keeps waiting
            // for the final answer.
            if (self->status >= 200)
                self->headers_done = true;
        } else if ((line.front() == ' ' || line.front() == '\t') && !self->headers.empty()) {
            // A line that starts with a blank continues the header before it: "a" followed by "
            // b" becomes "a b".
            self->headers.back().second.append(" ").append(text::trim_ascii(line, header_blanks));
        } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
            // Names keep the server's spelling and repeated headers keep an entry each, in the
            // order received.
            self->headers.emplace_back(std::string(line.substr(0, colon)),
                                       std::string(text::trim_ascii(line.substr(colon + 1), header_blanks)));
        }
        return length;
    }

    static size_t on_body(char* data, size_t size, size_t count, void* self_ptr) {
        auto* self = static_cast<Impl*>(self_ptr);
        std::size_t length = size * count;
        if (length == 0)
            return 0;
        self->body_started = true;
        self->headers_done = true;
        // Only one piece is held at a time, so a slow caller slows the transfer down and does not
        // fill memory.
        if (!self->pending.empty()) {
            self->paused = true;
            return CURL_WRITEFUNC_PAUSE;  // libcurl keeps this piece until we resume
        }
        self->pending.assign(data, length);
        return length;
    }
};

// The constructor, destructor and moves are defined here because unique_ptr needs the complete
// Impl to delete it.
Response::Response(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
Response::~Response() = default;
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;

long Response::status() const {
    return m_impl->status;
}

const std::vector<std::pair<std::string, std::string>>& Response::headers() const {
    return m_impl->headers;
}

// Compares names without regard to ASCII case and gives the first match when a header is repeated.
std::optional<std::string> Response::header(std::string_view name) const {
    std::string wanted = text::ascii_lower(name);
    for (const auto& [key, value] : m_impl->headers) {
        if (text::ascii_lower(key) == wanted)
            return value;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> Response::content_length() const {
    // A HEAD, 204 or 304 answer has no body, so a length in its headers says nothing about bytes
    // to come.
    if (m_impl->no_body || m_impl->status == 204 || m_impl->status == 304)
        return std::nullopt;
    curl_off_t length = -1;
    // libcurl reports -1 when the server gave no length, as with a chunked body.
    if (curl_easy_getinfo(m_impl->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length < 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(length);
}

// Gives a piece, then nullopt at the end, or an error. A piece that arrived before a failure is
// handed out first and the failure comes with the next call. Calls after the end give the same
// ending again.
std::expected<std::optional<std::string>, std::string> Response::next_chunk() {
    Impl& impl = *m_impl;
    // The previous call took the held piece, so a paused transfer may go on; this alone can fill
    // `pending`, and then the loop is skipped.
    impl.resume();
    while (impl.pending.empty() && !impl.done) {
        impl.step();
        impl.resume();
        if (impl.pending.empty() && !impl.done)
            impl.wait();
    }
    if (!impl.pending.empty())
        return std::exchange(impl.pending, std::string());
    if (impl.result != CURLE_OK)
        return std::unexpected(impl.error_text());
    return std::nullopt;
}

// ---- Client -----------------------------------------------------------------------------------------

std::expected<HttpClient, std::string> http_client(std::string_view url, std::chrono::seconds limit) {
    // Connecting gets at most 10 s of the whole limit: 30 s gives 10 s, 5 s gives 5 s.
    return http_client(url, limit, std::min(limit, std::chrono::seconds(10)));
}

std::expected<HttpClient, std::string> http_client(std::string_view url, std::chrono::seconds limit,
                                                   std::chrono::seconds connect_limit) {
    if (auto ready = global_init(); !ready)
        return std::unexpected(ready.error());
    // The proxy is decided from this URL alone; send does not look at the request's URL again, so
    // a client should be used for the host it was made for.
    return HttpClient(limit, connect_limit, !is_loopback_url(url));
}

// Returns once the final headers are in, with the body still to be read. Any status counts as
// success, including 4xx and 5xx, and a 3xx is handed back because nothing here tells libcurl to
// follow it.
std::expected<Response, std::string> HttpClient::send(const Request& request) const {
    auto impl = std::make_unique<Response::Impl>();
    impl->easy = curl_easy_init();
    impl->multi = curl_multi_init();
    if (!impl->easy || !impl->multi)
        return std::unexpected(std::string("could not start an HTTP request"));
    CURL* easy = impl->easy;
    impl->stop = request.stop;

    auto millis = [](std::chrono::seconds s) -> long {
        // A limit of 0 s means no time at all, not libcurl's "no limit".
        return s.count() > 0 ? static_cast<long>(s.count() * 1000) : 1L;
    };
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    // Keeps libcurl from using signals for its timeouts, which would disturb a program with
    // several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // Covers the whole transfer, so the time spent reading the body after send returns counts too.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, millis(m_timeout));
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, millis(m_connect_timeout));
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Without this the headers of a proxy's answer to CONNECT would reach on_header, and its "200"
    // would pass for the server's final answer.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, impl->error_buffer);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Response::Impl::open_socket);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Response::Impl::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, impl.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Response::Impl::on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, impl.get());
    if (!request.ca_file.empty())
        curl_easy_setopt(easy, CURLOPT_CAINFO, request.ca_file.c_str());
    if (!m_proxy) {
        // An empty proxy turns off the proxy variables too; "*" exempts every host besides.
        curl_easy_setopt(easy, CURLOPT_PROXY, "");
        curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    }

    if (request.method == "HEAD") {
        impl->no_body = true;
        // Tells libcurl to expect no body; changing only the method's name to HEAD would leave it
        // waiting for one.
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (request.method != "GET" && request.method != "POST") {
        // Replaces only the word in the request line. GET is libcurl's default, and POST follows
        // from setting the post fields below.
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.body) {
        impl->request_body = *request.body;
        // The explicit size lets a body contain NUL bytes; libcurl would otherwise measure it as a
        // C string.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(impl->request_body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, impl->request_body.data());
        // Setting the post fields turns the request into a POST, so the GET has to be named again.
        if (request.method == "GET")
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "GET");
    } else if (request.method == "POST") {
        // A POST without a body still needs empty post fields, or libcurl would send a GET.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
    }

    bool has_expect = false;
    for (const auto& [name, value] : request.headers) {
        has_expect = has_expect || text::ascii_lower(name) == "expect";
        // "Name;" is how libcurl sends a header with an empty value.
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        // curl_slist_append copies the text, so the temporary line may go.
        impl->header_list = curl_slist_append(impl->header_list, line.c_str());
    }
    for (const auto& name : request.without)  // "Name:" drops a header libcurl adds
        impl->header_list = curl_slist_append(impl->header_list, (name + ":").c_str());
    // A caller's own Expect header is left as it is.
    if (!has_expect)  // no "Expect: 100-continue" round trip before larger bodies
        impl->header_list = curl_slist_append(impl->header_list, "Expect:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, impl->header_list);

    if (curl_multi_add_handle(impl->multi, easy) != CURLM_OK)
        return std::unexpected(std::string("could not start an HTTP request"));
    // The transfer may end without any headers, for instance when connecting fails, so both flags
    // are watched.
    while (!impl->headers_done && !impl->done) {
        impl->step();
        if (!impl->headers_done && !impl->done)
            impl->wait();
    }
    // A failure after the headers belongs to the body and is reported by whoever reads it.
    if (!impl->headers_done && impl->result != CURLE_OK)
        return std::unexpected(impl->error_text());
    return Response(std::move(impl));
}

// ---- Helpers ----------------------------------------------------------------------------------------

namespace {

CURLUPart curl_part(Url::Part part) {
    switch (part) {
        case Url::Part::Whole:
            return CURLUPART_URL;
        case Url::Part::Scheme:
            return CURLUPART_SCHEME;
        case Url::Part::User:
            return CURLUPART_USER;
        case Url::Part::Password:
            return CURLUPART_PASSWORD;
        case Url::Part::Host:
            return CURLUPART_HOST;
        case Url::Part::Port:
            return CURLUPART_PORT;
        case Url::Part::Path:
            return CURLUPART_PATH;
        case Url::Part::Query:
            return CURLUPART_QUERY;
        case Url::Part::Fragment:
            return CURLUPART_FRAGMENT;
    }
    // Reached only by a value outside the enumeration.
    return CURLUPART_URL;
}

}  // namespace

// curl_url gives null when memory runs out; the methods test for that, and the cleanup accepts
// null.
Url::Url() : m_handle(curl_url()) {}

Url::~Url() {
    curl_url_cleanup(m_handle);
}

// The string copy supplies the closing NUL libcurl needs. Without `any_scheme`, a scheme that
// libcurl does not support is an error.
std::expected<void, std::string> Url::parse(std::string_view text, bool any_scheme) {
    if (!m_handle)
        return std::unexpected(std::string("out of memory"));
    CURLUcode code =
        curl_url_set(m_handle, CURLUPART_URL, std::string(text).c_str(), any_scheme ? CURLU_NON_SUPPORT_SCHEME : 0);
    if (code != CURLUE_OK)
        return std::unexpected(std::string(curl_url_strerror(code)));
    return {};
}

std::expected<std::string, std::string> Url::get(Part part, bool drop_default_port) const {
    if (!m_handle)
        return std::unexpected(std::string("out of memory"));
    char* out = nullptr;
    CURLUcode code = curl_url_get(m_handle, curl_part(part), &out, drop_default_port ? CURLU_NO_DEFAULT_PORT : 0);
    if (code != CURLUE_OK || !out) {
        curl_free(out);
        return std::unexpected(std::string(curl_url_strerror(code)));
    }
    // The text belongs to libcurl and must be released with curl_free, so it is copied first.
    std::string value(out);
    curl_free(out);
    return value;
}

// A value libcurl refuses is not reported; get shows what the URL holds afterwards.
void Url::set(Part part, std::string_view value) {
    if (m_handle)
        curl_url_set(m_handle, curl_part(part), std::string(value).c_str(), 0);
}

void Url::clear(Part part) {
    // A null value removes the part from the URL.
    if (m_handle)
        curl_url_set(m_handle, curl_part(part), nullptr, 0);
}

// Judges by the text of the host alone, with no name lookup. A URL that cannot be parsed, or has
// no host, is not loopback, and http_client then leaves the proxy on.
bool is_loopback_url(std::string_view url) {
    Url parsed;
    std::string host;
    if (parsed.parse(url))
        host = parsed.get(Url::Part::Host).value_or("");

    std::string_view bare = host;
    // An IPv6 host comes with its brackets: "[::1]" becomes "::1", the form inet_pton reads.
    while (!bare.empty() && bare.front() == '[')
        bare.remove_prefix(1);
    while (!bare.empty() && bare.back() == ']')
        bare.remove_suffix(1);
    if (bare.empty())
        return false;
    std::string name = text::ascii_lower(bare);
    // The dot matters: "app.localhost" matches, "notlocalhost" does not.
    if (name == "localhost" || name.ends_with(".localhost"))
        return true;

    unsigned char v4[4];
    if (inet_pton(AF_INET, name.c_str(), v4) == 1)
        return v4[0] == 127 || (v4[0] == 0 && v4[1] == 0 && v4[2] == 0 && v4[3] == 0);
    unsigned char v6[16];
    if (inet_pton(AF_INET6, name.c_str(), v6) == 1) {
        static constexpr unsigned char zero[16] = {};
        bool first_ten_zero = std::equal(v6, v6 + 10, zero);
        if (std::equal(v6, v6 + 15, zero) && (v6[15] == 0 || v6[15] == 1))
            return true;  // :: and ::1
        return first_ten_zero && v6[10] == 0xff && v6[11] == 0xff && v6[12] == 127;
    }
    return false;
}

std::expected<std::string, std::string> read_body_limited(Response response, std::size_t limit) {
    auto announced = response.content_length();
    // An announced length over the limit fails before any body is read, and it also bounds the
    // reserve below.
    if (announced && *announced > limit)
        return std::unexpected(too_large());
    std::string body;
    if (announced)
        body.reserve(static_cast<std::size_t>(*announced));
    for (;;) {
        auto chunk = response.next_chunk();
        if (!chunk)
            return std::unexpected(network_error(chunk.error()));
        if (!*chunk)
            return body;
        // Needed even with an announced length within the limit, since many answers announce none.
        // With a limit of 100, a body of 100 bytes passes and one of 101 fails.
        if (body.size() + (*chunk)->size() > limit)
            return std::unexpected(too_large());
        body += **chunk;
    }
}

// Cuts a long body at `limit` and does not fail, reading no further than the piece that reaches
// it. A failed transfer gives an empty text, even if some of the body had arrived.
std::string read_error_body(Response response, std::size_t limit) {
    std::string body;
    while (body.size() < limit) {
        auto chunk = response.next_chunk();
        if (!chunk)
            return {};
        if (!*chunk)
            break;
        body += **chunk;
    }
    if (body.size() > limit)
        body.resize(limit);
    return body;
}

LineReader::LineReader(Response response, std::size_t max_line_bytes)
    : m_response(std::move(response)), m_max_line_bytes(max_line_bytes) {}

// Gives lines from the buffer first and asks for another chunk only when it holds no whole line,
// so one chunk can serve many calls.
std::expected<std::optional<std::string>, std::string> LineReader::next_line() {
    for (;;) {
        // Starts after the part already searched. With "ab" buffered and "c\r\n" arriving, the
        // search begins at 2, finds the line feed at 4 and gives "abc".
        std::size_t newline = m_buffer.find('\n', m_scanned);
        // At the end of the body, a rest without a line feed still counts as a line.
        if (newline != std::string::npos || (m_ended && !m_buffer.empty())) {
            std::size_t end = newline != std::string::npos ? newline : m_buffer.size();
            std::string line = m_buffer.substr(0, end);
            m_buffer.erase(0, newline != std::string::npos ? end + 1 : end);
            m_scanned = 0;
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            // The check below sees only unfinished lines; a single chunk can bring a long line
            // whole, so its length is tested here, without the line end.
            if (line.size() > m_max_line_bytes)
                return std::unexpected(too_large());
            return line;
        }
        if (m_ended)
            return std::nullopt;
        // One byte more than the limit may be the "\r" of a line that is just long enough.
        if (m_buffer.size() > m_max_line_bytes + 1)
            return std::unexpected(too_large());
        m_scanned = m_buffer.size();
        auto chunk = m_response.next_chunk();
        if (!chunk)
            return std::unexpected(network_error(chunk.error()));
        // The loop goes round once more to hand out what is left in the buffer.
        if (!*chunk)
            m_ended = true;
        else
            m_buffer += **chunk;
    }
}

std::string base64_encode(std::string_view bytes) {
    // Each started group of three bytes becomes four characters: 4 bytes need 8, and 9 with the
    // NUL.
    std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');  // EVP_EncodeBlock ends with a NUL
    std::size_t written = 0;
    // EVP_EncodeBlock takes an int length: encode in slices that are whole groups of three bytes.
    constexpr std::size_t slice = std::size_t(3) << 20;
    while (!bytes.empty()) {
        std::size_t take = std::min(bytes.size(), slice);
        // Whole groups leave padding to the last slice alone, and each slice overwrites the NUL of
        // the one before.
        written += static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                                            reinterpret_cast<const unsigned char*>(bytes.data()),
                                                            static_cast<int>(take)));
        bytes.remove_prefix(take);
    }
    // Cuts off the room kept for the final NUL.
    out.resize(written);
    return out;
}

std::string base64url_encode(std::string_view bytes) {
    std::string text = base64_encode(bytes);
    for (char& c : text)
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    // The URL form goes without padding: "a" encodes to "YQ==" and ends as "YQ". For an empty text
    // the search gives npos, which plus one is 0, so nothing is erased.
    text.erase(text.find_last_not_of('=') + 1);
    return text;
}

}  // namespace pimu::net
