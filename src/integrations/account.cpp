/*
 * Signs the user in through the browser and keeps the resulting account as one stored secret.
 * sign_in opens a loopback port, sends the browser to a page address carrying that port and a
 * random state, and runs a Listener until a form with the same state arrives or the deadline
 * passes. The token in that form is then exchanged over HTTP for a session, which is stored; the
 * status and voice functions read the same secret back. Listener's coroutines share its members
 * without locks, which holds only while a single thread runs the io context.
 */
#include "integrations/account.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <future>
#include <memory>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>

#include "core/i18n.hpp"
#include "core/log.hpp"
#include "core/net.hpp"
#include "core/secrets.hpp"
#include "core/text.hpp"
#include "platform/opener.hpp"

#ifndef PIMU_ACCOUNT_SERVICE
// is_configured looks for the word "REPLACE" in this default, so a build given no address of its
// own turns sign-in off instead of contacting a dummy host.
#define PIMU_ACCOUNT_SERVICE "https://REPLACE.invalid"
#endif
#ifndef PIMU_VOICE_SERVICE
#define PIMU_VOICE_SERVICE ""
#endif
#ifndef PIMU_SIGN_IN_PAGE
#define PIMU_SIGN_IN_PAGE "https://REPLACE.invalid/sign-in/"
#endif

namespace pimu::account {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view k_secret = "pimu-account";
constexpr std::size_t k_read_chunk = 4096;
// request_body tests this only after testing for a complete request, and one read adds at most
// 4,096 bytes, so the buffer can reach 20,480 bytes but no more.
constexpr std::size_t k_request_cap = 16'384;
constexpr std::size_t k_max_answer_bytes = 1024 * 1024;

// The "content-length:" header of a request head: its decimal value (an optional "+"), else 0.
std::size_t content_length(std::string_view head) {
    std::size_t at = 0;
    while (at <= head.size()) {
        auto end = head.find("\r\n", at);
        std::string_view line = head.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        if (text::ascii_lower(line.substr(0, 15)) == "content-length:") {
            std::string_view value = text::trim_ascii(line.substr(15));
            // std::from_chars takes no leading plus sign, so one is removed first: "+12" reads as
            // 12.
            if (!value.empty() && value.front() == '+')
                value.remove_prefix(1);
            std::size_t n = 0;
            auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            // The whole value must be digits that fit: "12x" or an overflowing number gives 0. The
            // first matching header decides, and later ones are not looked at.
            return ec == std::errc() && ptr == value.data() + value.size() && !value.empty() ? n : 0;
        }
        // The last header has no line break of its own, because request_body cuts the head just
        // before the blank line.
        if (end == std::string_view::npos)
            break;
        at = end + 2;
    }
    return 0;
}

// Reports only whether the session is non-empty, not the session itself. The keys are the same
// with or without an account.
json::Json status_json(const std::optional<Account>& account, bool configured) {
    json::Json out = json::Json::object();
    out["signedIn"] = account.has_value() && !account->session.empty();
    out["name"] = account ? account->name : "";
    out["email"] = account ? account->email : "";
    out["picture"] = account ? account->picture : "";
    out["configured"] = configured;
    return out;
}

std::optional<Account> account_from(const json::Json& value) {
    auto text = [](const json::Json* v) -> std::optional<std::string> {
        if (!v || !v->is_string())
            return std::nullopt;
        return v->get<std::string>();
    };
    std::array<std::optional<std::string>, 4> fields;
    if (value.is_object()) {
        // Must stay in the order of Account's fields: the array form and the initialisation at the
        // end both go by position.
        const char* keys[] = {"session", "name", "email", "picture"};
        for (std::size_t i = 0; i < 4; ++i) {
            auto it = value.find(keys[i]);
            fields[i] = text(it == value.end() ? nullptr : &*it);
        }
    } else if (value.is_array() && value.size() == 4) {
        for (std::size_t i = 0; i < 4; ++i)
            fields[i] = text(&value[i]);
    }
    // One missing or non-string field rejects the whole account. An empty text still counts as
    // present, so callers that need a session test it for emptiness themselves.
    if (!fields[0] || !fields[1] || !fields[2] || !fields[3])
        return std::nullopt;
    return Account{*fields[0], *fields[1], *fields[2], *fields[3]};
}

// Reads one request from a callback connection; the empty text for a request given up on (cut
// off, unreadable, oversized, or silent past `limit`).
asio::awaitable<std::string> read_callback_request(tcp::socket& socket, std::chrono::milliseconds limit) {
    // Set once for the whole request and not renewed by a read, so a client sending a byte now and
    // then is still cut off at `limit`.
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    std::string buffer;
    std::array<char, k_read_chunk> chunk{};
    for (;;) {
        // Whichever finishes first cancels the other. as_tuple turns errors into values; a thrown
        // read error would not count as a finish here, and the wait would go on until the timer.
        auto got = co_await (socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable)) ||
                             timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (got.index() == 1)
            co_return std::string();
        auto [ec, n] = std::get<0>(got);
        if (ec || n == 0)
            co_return std::string();
        buffer.append(chunk.data(), n);
        if (auto body = request_body(buffer))
            co_return std::move(*body);
    }
}

// Compared in constant time: how much of the state matched must not show in the timing.
bool same_state(const std::string& got, const std::string& sent) {
    // CRYPTO_memcmp reads the same number of bytes from both sides, so the sizes must be equal
    // first. The length is no secret: sign_in accepts only a 43-character state.
    return got.size() == sent.size() && CRYPTO_memcmp(got.data(), sent.data(), sent.size()) == 0;
}

// One sign-in's listener, on a one-thread io context. Connections are read beside each other, so
// a silent one holds up nobody (a browser keeps idle connections of its own), and the deadline
// ends everything at once, whatever is still queued or connected. An answer with another state
// is refused and the listener goes on waiting for the right one: any local process can post here.
class Listener {
public:
    // Keeps references to the acceptor and the timing, so both must outlive the listener and its
    // coroutines.
    Listener(tcp::acceptor& acceptor, std::string state, Clock::time_point deadline, const Timing& timing)
        : m_acceptor(acceptor),
          m_state(std::move(state)),
          m_deadline(acceptor.get_executor(), deadline),
          m_slot_freed(acceptor.get_executor()),
          m_timing(timing) {}

    // The deadline timer doubles as the end signal: finish cancels it when the right callback
    // arrives, so this wait returns early and m_found tells the two cases apart.
    asio::awaitable<std::expected<Callback, std::string>> run() {
        asio::co_spawn(m_acceptor.get_executor(), accept_loop(), asio::detached);
        (void)co_await m_deadline.async_wait(asio::as_tuple(asio::use_awaitable));
        finish();
        // Looked at before m_mismatch, so an earlier answer with a wrong state doesn't spoil a
        // later right one.
        if (m_found)
            co_return std::move(*m_found);
        if (m_mismatch)
            co_return std::unexpected(i18n::translate("The sign-in answer didn't match. Try again."));
        co_return std::unexpected(i18n::translate("Sign-in took too long."));
    }

private:
    // More than a browser opens to one address; past it, new connections wait in the backlog.
    static constexpr std::size_t k_max_open = 16;
    // A failed accept (out of descriptors) is tried again after this, not at once.
    static constexpr std::chrono::milliseconds k_accept_retry{100};

    asio::awaitable<void> accept_loop() {
        auto executor = co_await asio::this_coro::executor;
        while (!m_done) {
            if (m_open.size() >= k_max_open) {
                // The timer serves as a condition variable: it never expires by itself, and only a
                // cancel from serve or finish wakes the loop, which then checks both conditions
                // again.
                m_slot_freed.expires_at(Clock::time_point::max());
                (void)co_await m_slot_freed.async_wait(asio::as_tuple(asio::use_awaitable));
                continue;
            }
            auto socket = std::make_shared<tcp::socket>(executor);
            auto [ec] = co_await m_acceptor.async_accept(*socket, asio::as_tuple(asio::use_awaitable));
            // Tested before `ec`, because finish closes the acceptor and so makes the accept fail;
            // otherwise the loop would sleep through the retry pause before ending.
            if (m_done)
                co_return;
            if (ec) {
                asio::steady_timer pause(executor, k_accept_retry);
                (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
                continue;
            }
            // Listed before its task starts, so that finish can close it even while its first read
            // is pending.
            m_open.push_back(socket);
            asio::co_spawn(executor, serve(socket), asio::detached);
        }
    }

    asio::awaitable<void> serve(std::shared_ptr<tcp::socket> socket) {
        const std::string body = co_await read_callback_request(*socket, m_timing.read_limit);
        std::optional<Callback> callback;
        // Once the listener is done, a late body is ignored, so a second right answer can't
        // replace the first.
        if (!m_done)
            callback = parse_callback(body);
        const bool right = callback && same_state(callback->state, m_state);
        if (callback && !right)
            m_mismatch = true;
        if (right) {
            m_found = std::move(*callback);
            // Its own connection stays open for the page. run may return before the page is
            // written; io.run in sign_in still waits for this task.
            finish(socket.get());
        }
        // finish, called from another task, may have closed the socket during the read; then there
        // is nobody to answer.
        if (socket->is_open()) {
            const Page page = right ? Page::SignedIn : callback ? Page::Mismatch : Page::Waiting;
            // Write errors are ignored: the page is a courtesy to the browser.
            (void)co_await asio::async_write(*socket, asio::buffer(answer_page(page)),
                                             asio::as_tuple(asio::use_awaitable));
            boost::system::error_code ignored;
            socket->shutdown(tcp::socket::shutdown_both, ignored);
            socket->close(ignored);
        }
        // Gives the slot back and wakes accept_loop if it is waiting at the limit; otherwise the
        // cancel has no effect.
        std::erase(m_open, socket);
        m_slot_freed.cancel();
    }

    // Stops accepting, drops every connection but `keep` and ends the wait for the deadline.
    void finish(const tcp::socket* keep = nullptr) {
        // run calls this again after a successful callback, without `keep`. Going on would close
        // the connection that is still receiving its page.
        if (m_done)
            return;
        m_done = true;
        boost::system::error_code ignored;
        m_acceptor.close(ignored);
        for (const auto& open : m_open)
            if (open.get() != keep)
                open->close(ignored);
        m_deadline.cancel();
        m_slot_freed.cancel();
    }

    tcp::acceptor& m_acceptor;
    const std::string m_state;
    asio::steady_timer m_deadline;
    asio::steady_timer m_slot_freed;
    const Timing& m_timing;
    std::vector<std::shared_ptr<tcp::socket>> m_open;
    std::optional<Callback> m_found;
    // Affects only the error text when the deadline passes without a right answer.
    bool m_mismatch = false;
    bool m_done = false;
};

// The account service's answer to the identity token.
std::expected<Account, std::string> exchange_sign_in(const Config& config, const std::string& id_token,
                                                     const Timing& timing) {
    net::Request request;
    request.method = "POST";
    request.url = config.service_base + "/auth/firebase";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = json::dump(json::Json{{"id_token", id_token}});
    auto client = net::http_client(request.url, timing.exchange_limit);
    if (!client)
        return std::unexpected(client.error());
    auto response = client->send(request);
    if (!response)
        return std::unexpected(response.error());
    const long status = response->status();
    if (status < 200 || status > 299)
        return std::unexpected(
            i18n::translate("Pimu's server refused the sign-in ({status}).", {{"status", std::to_string(status)}}));
    auto body = net::read_body_limited(std::move(*response), k_max_answer_bytes);
    if (!body)
        return std::unexpected(body.error());
    auto parsed = json::parse(*body);
    if (!parsed)
        return std::unexpected(parsed.error());
    auto text = [&](const char* key) -> std::optional<std::string> {
        if (!parsed->is_object())
            return std::nullopt;
        auto it = parsed->find(key);
        if (it == parsed->end() || !it->is_string())
            return std::nullopt;
        return it->get<std::string>();
    };
    auto session = text("session");
    if (!session || session->empty())
        return std::unexpected(i18n::translate("Pimu's server sent no session."));
    // Only the session is required. The other fields become empty texts, not gaps, because
    // account_from wants all four when the account is read back.
    return Account{*session, text("name").value_or(""), text("email").value_or(""), text("picture").value_or("")};
}

std::expected<std::string, std::string> browser_address(const Config& config, std::uint16_t port,
                                                        const std::string& state) {
    auto parsed = boost::urls::parse_uri_reference(config.sign_in_page);
    if (!parsed)
        return std::unexpected(parsed.error().message());
    boost::urls::url url(*parsed);
    // Appending keeps any query the page address already has and escapes the values. With port
    // 40123 a plain address gains "?port=40123&state=" and the state.
    url.params().append({"port", std::to_string(port)});
    url.params().append({"state", state});
    return std::string(url.buffer());
}

}  // namespace

Config build_config() {
    // Positional: the order is that of Config's fields, service base, page, voice, not that of the
    // macros above.
    return {PIMU_ACCOUNT_SERVICE, PIMU_SIGN_IN_PAGE, PIMU_VOICE_SERVICE};
}

Config config(const App& app) {
    if (auto mine = app.state<Config>())
        return *mine;
    return build_config();
}

bool is_configured(const Config& config) {
    return config.service_base.find("REPLACE") == std::string::npos;
}

std::optional<Account> read_account(const App& app) {
    auto text = secrets::app_store(app).read_internal_secret(k_secret);
    if (!text || text->empty())
        return std::nullopt;
    // With duplicate keys rejected, a stored text naming "session" twice gives no account instead
    // of an arbitrary pick.
    auto parsed = json::parse(*text, {json::default_max_depth, json::DuplicateKeys::Reject});
    if (!parsed)
        return std::nullopt;
    return account_from(*parsed);
}

std::string voice_service(const Config& config) {
    return config.voice_service.empty() ? config.service_base : config.voice_service;
}

std::optional<std::string> read_account_for_voice(const App& app) {
    auto account = read_account(app);
    if (!account || account->session.empty())
        return std::nullopt;
    return std::move(account->session);
}

std::expected<void, std::string> forget_account(const App& app) {
    return secrets::app_store(app).write_internal_secret(k_secret, "");
}

json::Json load(const App& app) {
    return status_json(read_account(app), is_configured(config(app)));
}

std::string random_state() {
    std::array<unsigned char, 32> bytes{};
    // Anything but 1 is a failure. The empty result then fails sign_in's length check, as 32 bytes
    // (256 bits at 6 per character) always make 43 characters.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        return {};
    return net::base64url_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string answer_page(Page page) {
    const char* message = "Waiting for the sign-in\u2026";
    if (page == Page::SignedIn)
        message = "You're signed in to Pimu. You can close this tab.";
    else if (page == Page::Mismatch)
        message = "The sign-in answer didn't match. Try again.";
    const std::string html =
        std::string("<html><body style=\"font:16px -apple-system,system-ui;text-align:center;padding:60px\">") +
        message + "</body></html>";
    // The length is in bytes, not characters: the ellipsis of the waiting page counts as three in
    // UTF-8. All pages answer 200, a mismatch included.
    return "HTTP/1.1 200 OK\r\ncontent-type: text/html\r\ncontent-length: " + std::to_string(html.size()) +
           "\r\nconnection: close\r\n\r\n" + html;
}

std::optional<std::string> request_body(const std::string& buffer) {
    const auto end = buffer.find("\r\n\r\n");
    if (end != std::string::npos) {
        const std::size_t length = content_length(std::string_view(buffer).substr(0, end));
        const std::size_t start = end + 4;
        // With the blank line found at 60 and a length of 20, the body starts at 64 and is
        // complete at 84 bytes; anything after it is dropped. Subtracting can't underflow, since
        // the four bytes were found, while adding a huge length to `start` could overflow.
        if (buffer.size() - start >= length)
            return buffer.substr(start, length);
    }
    if (buffer.size() > k_request_cap)
        return std::string();
    return std::nullopt;
}

std::optional<Callback> parse_callback(const std::string& body) {
    // Makes the body the query of a dummy address, which is never contacted, so that the URL
    // parser does the splitting and decoding. A body with characters not allowed in a query gives
    // no callback.
    const std::string address = "http://127.0.0.1/?" + std::string(text::trim_ascii(body));
    auto url = boost::urls::parse_uri(address);
    if (!url)
        return std::nullopt;
    std::optional<std::string> token;
    std::optional<std::string> state;
    boost::urls::encoding_opts form;
    form.space_as_plus = true;
    for (auto param : url->params(form)) {
        // The first pair wins even when it is empty: "id_token=&id_token=x&state=s" gives no
        // callback.
        if (!token && param.key == "id_token")
            token = param.value;
        else if (!state && param.key == "state")
            state = param.value;
    }
    if (!token || token->empty() || !state || state->empty())
        return std::nullopt;
    return Callback{std::move(*token), std::move(*state)};
}

std::expected<json::Json, std::string> sign_in(const App& app, const Timing& timing) {
    const Config where = config(app);
    if (!is_configured(where))
        return std::unexpected(i18n::translate("Sign-in isn't set up in this build yet."));

    asio::io_context io;
    tcp::acceptor acceptor(io);
    boost::system::error_code ec;
    const tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
    // Each step runs only if the one before succeeded, so `ec` holds the first failure.
    if (acceptor.open(loopback.protocol(), ec); !ec)
        if (acceptor.bind(loopback, ec); !ec)
            acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        return std::unexpected(ec.message());
    const std::uint16_t port = acceptor.local_endpoint(ec).port();

    const std::string state = random_state();
    if (state.size() != 43)
        return std::unexpected(std::string("no secure random source"));
    auto address = browser_address(where, port, state);
    if (!address)
        return std::unexpected(address.error());
    // The port is already listening, so even a very quick answer waits in the backlog until the
    // listener accepts it.
    platform::open_path(*address);

    Listener listener(acceptor, state, Clock::now() + timing.deadline, timing);
    // Only queues the coroutine; nothing is accepted until io.run. The future is ready by the time
    // get is called, so get doesn't block.
    auto waited = asio::co_spawn(io, listener.run(), asio::use_future);
    // Returns once every connection's task has ended, after the callback or the deadline.
    io.run();
    auto callback = waited.get();
    if (!callback)
        return std::unexpected(callback.error());

    // The browser has had its page by now, so a failure from here on reaches only the caller.
    auto account = exchange_sign_in(where, callback->id_token, timing);
    if (!account)
        return std::unexpected(account.error());
    // The keys must match those account_from looks up, or the next read finds no account.
    json::Json stored = json::Json::object();
    stored["session"] = account->session;
    stored["name"] = account->name;
    stored["email"] = account->email;
    stored["picture"] = account->picture;
    if (auto written = secrets::app_store(app).write_internal_secret(k_secret, json::dump(stored)); !written)
        return std::unexpected(written.error());
    append_log("account: signed in with Google");
    // Reads the account back from the store, so the answer shows what was really saved.
    return load(app);
}

// Success answers a default Json value, not a status; a caller that wants the new status has to
// ask load.
std::expected<json::Json, std::string> sign_out(const App& app) {
    if (auto written = secrets::app_store(app).write_internal_secret(k_secret, ""); !written)
        return std::unexpected(written.error());
    return json::Json();
}

}  // namespace pimu::account
