/*
 * Runs one TLS server for phones and keeps a network announcement and a relay task in step with
 * it. start loads the keys, fills m_running through start_server, announces the port and then
 * calls start_relay; stop ends the relay and announcement first, then empties the slot and closes
 * connections. m_running_mutex guards the slot and the m_stops count, while the last error, the
 * announcement and the relay handle have a mutex each. Where one of those three nests with the
 * running lock, the running lock is taken first. Calls that go to the secret store are made
 * without it.
 */
#include "phone_link/link.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <future>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "core/text.hpp"
#include "phone_link/openssl_error.hpp"

namespace pimu::phone_link {

namespace asio = boost::asio;
using asio::ip::tcp;

// One started server, held in m_running. The acceptor is shared with the accept loop, and the
// state with both that loop and the relay task, so they can outlive this object for a while after
// stop has taken it out of the slot.
struct PhoneLink::Running {
    Identity identity;
    std::shared_ptr<tcp::acceptor> acceptor;
    std::shared_ptr<server::ServerState> state;
    std::uint16_t port = 0;
};

namespace {

// TLS 1.2 and 1.3 with the library's default suites, no client certificates.
std::expected<std::shared_ptr<asio::ssl::context>, std::string> tls_context(const Identity& identity) {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    SSL_CTX* raw = ctx->native_handle();
    const unsigned char* p = identity.certificate.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(identity.certificate.size()));
    p = identity.key.bytes().data();
    // The key's DER carries its own type, so this works without naming the algorithm.
    EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(identity.key.bytes().size()));
    bool ok = cert && key && SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION) == 1 &&
              SSL_CTX_set_max_proto_version(raw, TLS1_3_VERSION) == 1 && SSL_CTX_use_certificate(raw, cert) == 1 &&
              SSL_CTX_use_PrivateKey(raw, key) == 1 && SSL_CTX_check_private_key(raw) == 1;
    // The context takes its own references to both objects, so the local ones are released on
    // success and failure alike; null is accepted.
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!ok)
        return std::unexpected(openssl_error("TLS setup failed"));
    SSL_CTX_set_verify(raw, SSL_VERIFY_NONE, nullptr);
    return ctx;
}

// 0.0.0.0 on the wanted port, else on a port the system picks. Address reuse lets a restart keep
// the port while old connections linger in TIME_WAIT.
std::expected<std::shared_ptr<tcp::acceptor>, std::string> listen(const asio::any_io_executor& ex, std::uint16_t port) {
    boost::system::error_code ec;
    // If the wanted port is taken, bind fails and the second round asks for port 0, which makes
    // the system choose. The port in use must therefore be read back from the acceptor, as
    // start_server does.
    for (std::uint16_t candidate : {port, std::uint16_t{0}}) {
        // Each round needs a new acceptor, because a failed bind leaves the previous one open.
        auto acceptor = std::make_shared<tcp::acceptor>(ex);
        ec = {};
        acceptor->open(tcp::v4(), ec);
        if (!ec)
            acceptor->set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec)
            acceptor->bind(tcp::endpoint(asio::ip::address_v4::any(), candidate), ec);
        if (!ec)
            acceptor->listen(asio::socket_base::max_listen_connections, ec);
        if (!ec)
            return acceptor;
    }
    // Holds the error of the last attempt, the one on a system-picked port.
    return std::unexpected(fmt::format("cannot listen: {}", ec.message()));
}

}  // namespace

// The io_context is kept by reference, so it must outlive this object: stop, which the destructor
// calls, still uses it.
PhoneLink::PhoneLink(asio::io_context& io, SecretStore secrets, std::shared_ptr<hub::Hub> hub,
                     server::SettingsView settings, LinkOptions options)
    : m_io(io),
      m_secrets(std::move(secrets)),
      m_hub(std::move(hub)),
      m_settings(std::move(settings)),
      m_options(std::move(options)) {}

PhoneLink::~PhoneLink() {
    stop();
}

// The identity comes first, so a store that cannot be read ends the work before a token is made or
// replaced.
std::expected<PhoneLink::Keys, std::string> PhoneLink::load_keys() {
    auto identity = load_or_make_identity(m_secrets);
    if (!identity)
        return std::unexpected(identity.error());
    auto token = load_or_make_token(m_secrets);
    if (!token)
        return std::unexpected(token.error());
    return Keys{std::move(*identity), std::move(*token)};
}

// Called with m_running_mutex held. Whatever can fail comes before the accept loop is spawned, so
// an error return leaves nothing running and dropping the acceptor closes the port.
std::expected<std::unique_ptr<PhoneLink::Running>, std::string> PhoneLink::start_server(Keys keys) {
    auto strand = asio::make_strand(m_io);
    auto acceptor = listen(strand, m_options.port);
    if (!acceptor)
        return std::unexpected(acceptor.error());
    boost::system::error_code ec;
    (*acceptor)->non_blocking(true, ec);
    // local_endpoint resets the error code when it succeeds, so it is skipped after a failed
    // non_blocking call to keep that error.
    auto local = ec ? tcp::endpoint{} : (*acceptor)->local_endpoint(ec);
    if (ec)
        return std::unexpected(ec.message());
    auto tls = tls_context(keys.identity);
    if (!tls)
        return std::unexpected(tls.error());

    auto state = std::make_shared<server::ServerState>();
    state->name = computer_name(m_options.names);
    state->hub = m_hub;
    state->clock = m_options.clock;
    state->settings = m_settings;
    state->timing = m_options.timing;
    state->chat = m_options.chat;
    // Set before the accept loop is spawned, so the first phone to connect already meets the
    // token.
    state->set_token(std::move(keys.token));
    // The loop runs on the acceptor's strand, where stop later posts the close. The handler takes
    // the exception that may end the loop, so it is not thrown into the thread running the
    // io_context.
    asio::co_spawn(strand, server::accept_loop(*acceptor, *tls, state), [](const std::exception_ptr&) {});

    auto running = std::make_unique<Running>();
    // Moved only now, because tls_context above still read the certificate and key from it.
    running->identity = std::move(keys.identity);
    running->acceptor = *acceptor;
    running->state = state;
    running->port = local.port();
    return running;
}

std::expected<void, std::string> PhoneLink::start() {
    // One start at a time. The keys are read (and made, the first time) before the running slot
    // is taken: the keyring may take its time, and status and stop must not wait for it.
    std::lock_guard start_lock(m_start_mutex);
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(m_running_mutex);
        if (m_running)
            return {};
        // Remembers how many stops there have been. If this is 3 and a stop comes while the keys
        // load, m_stops is 4 at the check below and the start gives up.
        generation = m_stops;
    }
    auto keys = load_keys();
    {
        std::lock_guard lock(m_running_mutex);
        // The slot is still empty when such a stop arrives, so the count is the only trace it
        // leaves. This outcome is not kept as the last error.
        if (m_stops != generation) {
            append_log("phone link: turned off while it started");
            return std::unexpected("the phone link was turned off");
        }
        // The running lock stays held from the check above until the slot is filled, so a stop
        // cannot slip in between: it waits, then finds the server.
        auto running = keys ? start_server(std::move(*keys)) : std::unexpected(keys.error());
        if (!running) {
            append_log(fmt::format("phone link: could not start: {}", running.error()));
            std::lock_guard error_lock(m_error_mutex);
            m_error = running.error();
            return std::unexpected(running.error());
        }
        append_log(fmt::format("phone link: listening on port {}", (*running)->port));
        announce((*running)->state->name, (*running)->port, (*running)->identity.fingerprint);
        m_running = std::move(*running);
        // A start that succeeds clears the error left by an earlier failure, so status stops
        // reporting it.
        std::lock_guard error_lock(m_error_mutex);
        m_error.reset();
    }
    // After the slot is released: the relay's start takes it itself.
    start_relay();
    return {};
}

// A failed announcement never stops the link: phones that know its address still reach it.
void PhoneLink::announce(const std::string& computer, std::uint16_t port, const std::string& fingerprint) {
    if (!m_options.announcer.announce)
        return;
    std::lock_guard lock(m_announcement_mutex);
    // An earlier record is withdrawn first, under the instance name it was announced with, since
    // the computer name may have changed since.
    if (m_announcement) {
        m_options.announcer.withdraw(m_announcement->instance);
        m_announcement.reset();
    }
    auto record = announcement_for(computer, port, fingerprint);
    auto announced = record ? m_options.announcer.announce(*record) : std::unexpected(record.error());
    if (!announced) {
        append_log(fmt::format("phone link: not announced on the local network: {}", announced.error()));
        return;
    }
    // Recorded only after success, so stop withdraws nothing that was not announced.
    m_announcement = std::move(*record);
    append_log("phone link: announced on the local network");
}

std::expected<void, std::string> PhoneLink::replace_pairing_token() {
    // Asked before anything is made, so a link that is off keeps its stored token.
    if (!running())
        return std::unexpected("the phone link is off");
    // Stored outside the running slot's lock: the keyring may take its time.
    auto token = new_pairing_token(m_secrets);
    {
        // The link may have stopped while the token was being stored, so the slot is checked
        // again. The stored token then simply serves the next start.
        std::lock_guard lock(m_running_mutex);
        if (!m_running)
            return std::unexpected("the phone link is off");
        if (token)
            m_running->state->set_token(std::move(*token));
    }
    m_hub->disconnect_all("auth", "unpaired");
    if (!token)
        return std::unexpected(token.error());
    return {};
}

// Locks are taken one after another, not nested. The slot is emptied under its lock and the slow
// closing is done afterwards, so status can answer meanwhile and a second stop finds nothing to
// close.
void PhoneLink::stop() {
    {
        std::lock_guard lock(m_relay_mutex);
        relay_client::stop_relay_task(m_relay);
    }
    {
        std::lock_guard lock(m_announcement_mutex);
        if (m_announcement && m_options.announcer.withdraw)
            m_options.announcer.withdraw(m_announcement->instance);
        m_announcement.reset();
    }
    std::unique_ptr<Running> running;
    {
        std::lock_guard lock(m_running_mutex);
        // Counted even when the slot is empty, which is exactly the case of a start that is still
        // loading its keys.
        ++m_stops;  // a start still reading its keys does not go on to listen
        running = std::move(m_running);
    }
    if (!running)
        return;
    m_hub->disconnect_all("closed", "the phone link was turned off");
    // Also the connections still in their hello, which the hub does not know.
    running->state->close_connections("closed", "the phone link was turned off");
    if (m_options.chat)
        m_options.chat->cancel_all();
    // The acceptor belongs to the accept loop's strand: it is closed there, and stop waits for
    // that unless it is called from the io_context itself.
    auto acceptor = running->acceptor;
    // Shared, because the wait below may give up first: the posted handler must then still own the
    // promise and acceptor it uses after stop has returned.
    auto closed = std::make_shared<std::promise<void>>();
    auto done = closed->get_future();
    asio::post(acceptor->get_executor(), [acceptor, closed] {
        boost::system::error_code ignored;
        acceptor->close(ignored);
        closed->set_value();
    });
    // Bounded: an io_context whose threads are gone (the application's end) never runs it.
    if (!m_io.get_executor().running_in_this_thread() && !m_io.stopped())
        done.wait_for(std::chrono::seconds(5));
    append_log("phone link: stopped");
}

// The running lock is held throughout, so the running flag and the port describe the same run. The
// error and relay locks are taken inside it; start_relay and stop must therefore release the relay
// lock before asking for the running one, or the two could deadlock. `enabled` is passed through
// from the caller.
LinkStatus PhoneLink::status(bool enabled) {
    std::lock_guard lock(m_running_mutex);
    LinkStatus out;
    out.enabled = enabled;
    out.running = m_running != nullptr;
    out.port = m_running ? m_running->port : 0;
    out.host = local_address();
    out.name = computer_name(m_options.names);
    out.clients = m_hub->subscriber_count();
    {
        std::lock_guard error_lock(m_error_mutex);
        out.error = m_error;
    }
    out.relayState = std::string(relay_state_name(relay_state()));
    return out;
}

// A snapshot: the link may stop right after the answer, so code that needs the server itself goes
// through with_running or checks the slot under the lock.
bool PhoneLink::running() {
    std::lock_guard lock(m_running_mutex);
    return m_running != nullptr;
}

// Must be called without the running or relay lock, as it takes both in turn.
void PhoneLink::start_relay() {
    {
        std::lock_guard lock(m_relay_mutex);
        relay_client::stop_relay_task(m_relay);
    }
    std::shared_ptr<server::ServerState> state;
    {
        std::lock_guard lock(m_running_mutex);
        if (!m_running)
            return;
        // Sharing the state lets the lock go before the settings and credentials are read, and
        // keeps it alive if the link stops meanwhile.
        state = m_running->state;
    }
    auto [enabled, url] = m_options.relay_settings();
    if (!enabled)
        return;
    auto address = check_relay_url(url);
    if (!address) {
        append_log("phone link: relay address not valid, not connecting");
        return;
    }
    auto config = relay_credentials(m_secrets);
    if (!config) {
        append_log("phone link: relay needs an access key, not connecting");
        return;
    }
    // The relay task gets the same ServerState as the accept loop, so a token swapped in by
    // replace_pairing_token reaches both.
    auto handle = relay_client::spawn_relay_task(m_io.get_executor(), std::move(*address), std::move(*config),
                                                 std::move(state), m_options.relay);
    append_log("phone link: connecting to the relay");
    std::lock_guard lock(m_relay_mutex);
    m_relay = std::move(handle);
}

relay_client::RelayState PhoneLink::relay_state() {
    std::lock_guard lock(m_relay_mutex);
    return m_relay.cell ? m_relay.cell->get() : relay_client::RelayState::Off;
}

// `fn` must not call start, stop, status or another method that takes the running lock, because
// the mutex is not recursive. The view holds references into the slot, so nothing from it may be
// kept after `fn` returns.
std::expected<void, std::string> PhoneLink::with_running(const std::function<void(const RunningView&)>& fn) {
    std::lock_guard lock(m_running_mutex);
    if (!m_running)
        return std::unexpected("the phone link is off");
    fn({m_running->port, m_running->identity.fingerprint, *m_running->state});
    return {};
}

std::optional<std::string> PhoneLink::fingerprint() {
    std::lock_guard lock(m_running_mutex);
    if (!m_running)
        return std::nullopt;
    // Returned as a copy, since the original goes away with the server once the lock is released.
    return m_running->identity.fingerprint;
}

json::Json status_answer(const LinkStatus& s) {
    json::Json o = json::Json::object();
    o["enabled"] = s.enabled;
    o["running"] = s.running;
    o["port"] = s.port;
    o["host"] = s.host;
    o["name"] = s.name;
    o["clients"] = s.clients;
    // Without an error the key is still present, with a null value.
    o["error"] = s.error ? json::Json(*s.error) : json::Json(nullptr);
    o["relayState"] = s.relayState;
    return o;
}

std::expected<discovery::Announcement, std::string> announcement_for(std::string_view computer, std::uint16_t port,
                                                                     std::string_view fingerprint) {
    std::string fp = text::trim_lossy(fingerprint);
    // The length test also covers empty text, which all_of alone would accept. The lambda takes
    // unsigned char because isxdigit is undefined for negative values.
    if (fp.size() < 16 || !std::all_of(fp.begin(), fp.end(), [](unsigned char c) { return std::isxdigit(c); }))
        return std::unexpected("the certificate fingerprint is not valid");
    discovery::Announcement a;
    a.instance = instance_name(computer);
    // The final dot marks a fully qualified name: "_My PC!" gives "My-PC.local.".
    a.host = announced_label(computer) + ".local.";
    a.port = port;
    a.txt = {{"v", "1"}, {"fp", fp.substr(0, 16)}};
    return a;
}

std::string local_address() {
    // A private io_context that is never run is enough, because all the socket calls here are
    // synchronous.
    asio::io_context io;
    asio::ip::udp::socket socket(io);
    boost::system::error_code ec;
    socket.open(asio::ip::udp::v4(), ec);
    if (!ec)
        socket.bind({asio::ip::address_v4::any(), 0}, ec);
    // Connecting replaces the wildcard address from the bind with the one the system would send
    // from. With no route it fails and the answer is "".
    if (!ec)
        socket.connect({asio::ip::make_address_v4("192.0.2.1"), 9}, ec);
    if (ec)
        return "";
    auto local = socket.local_endpoint(ec);
    // A phone could not reach the computer under a wildcard or loopback address, so these count as
    // none found.
    if (ec || local.address().is_unspecified() || local.address().is_loopback())
        return "";
    return local.address().to_string();
}

}  // namespace pimu::phone_link
