// The desktop end of the phone link: its start (identity, token, listener, TLS, accept loop), its
// stop and its status. One PhoneLink per application; the running server lives in a slot that
// start, stop and status take in turn, so they never interleave.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "core/json.hpp"
#include "phone_link/discovery.hpp"
#include "phone_link/hub.hpp"
#include "phone_link/identity.hpp"
#include "phone_link/relay_client.hpp"
#include "phone_link/server.hpp"

namespace pimu::phone_link {

inline constexpr std::uint16_t default_port = 47821;

struct LinkOptions {
    std::uint16_t port = default_port;
    server::Timing timing;
    NameSources names;
    std::function<std::uint64_t()> clock = server::now_ms;
    // Phone chat, shared by every run of the link; none: phones are not offered chat.
    std::shared_ptr<chat::PhoneChat> chat;
    // The mDNS announcement of the running link; empty slots: it is not announced.
    discovery::Announcer announcer;
    // The relay settings (phoneRelay, phoneRelayUrl), read afresh at each relay start.
    std::function<std::pair<bool, std::string>()> relay_settings = [] { return std::pair<bool, std::string>{}; };
    relay_client::Options relay;
};

struct LinkStatus {
    std::string host, name;
    std::optional<std::string> error;
    std::uint64_t clients = 0;
    std::uint16_t port = 0;
    bool enabled = false, running = false;
    std::string relayState = "off";
};

class PhoneLink {
public:
    PhoneLink(boost::asio::io_context& io, SecretStore secrets, std::shared_ptr<hub::Hub> hub,
              server::SettingsView settings, LinkOptions options = {});
    ~PhoneLink();
    PhoneLink(const PhoneLink&) = delete;
    PhoneLink& operator=(const PhoneLink&) = delete;

    // Starts the link; success at once when it runs. A failure is logged, kept as the last error
    // and returned. Status and stop never wait on it: a stop meanwhile ends it before it listens.
    std::expected<void, std::string> start();
    // Stops the relay client, withdraws the announcement, then closes every phone ("closed", "the
    // phone link was turned off") and the listener. Nothing happens (or is logged) when it is off.
    void stop();
    // Makes, stores and swaps in a new pairing token, and only then disconnects every phone
    // ("auth", "unpaired"): a phone reconnecting meanwhile meets the new token. "the phone link is
    // off" when it does not run; a token that cannot be made is the error, after the phones are
    // disconnected all the same.
    std::expected<void, std::string> replace_pairing_token();
    [[nodiscard]] LinkStatus status(bool enabled);
    // A listener runs (what publishing asks before it touches the hub).
    [[nodiscard]] bool running();
    // The running server's certificate fingerprint, when it runs.
    [[nodiscard]] std::optional<std::string> fingerprint();
    [[nodiscard]] const std::shared_ptr<hub::Hub>& hub() const { return m_hub; }
    // Phone chat, shared by every run; none when phones are not offered chat.
    [[nodiscard]] const std::shared_ptr<chat::PhoneChat>& chat() const { return m_options.chat; }
    [[nodiscard]] const SecretStore& secrets() const { return m_secrets; }

    // Stops the relay task, then starts a new one when the link runs, the relay is on, its
    // address checks and its credentials are there. Each refusal is logged.
    void start_relay();
    // The relay task's state, "off" without one.
    [[nodiscard]] relay_client::RelayState relay_state();
    // The relay settings (phoneRelay, phoneRelayUrl) as they are now.
    [[nodiscard]] std::pair<bool, std::string> relay_settings() const { return m_options.relay_settings(); }

    // What a running server shows: its port, certificate fingerprint and state.
    struct RunningView {
        std::uint16_t port;
        const std::string& fingerprint;
        server::ServerState& state;
    };
    // Runs `fn` under the running-server slot's lock, so no start or stop changes the server
    // meanwhile; "the phone link is off" when none runs.
    std::expected<void, std::string> with_running(const std::function<void(const RunningView&)>& fn);

private:
    struct Running;
    struct Keys {
        Identity identity;
        std::string token;
    };
    std::expected<Keys, std::string> load_keys();
    std::expected<std::unique_ptr<Running>, std::string> start_server(Keys keys);
    void announce(const std::string& computer, std::uint16_t port, const std::string& fingerprint);

    boost::asio::io_context& m_io;
    SecretStore m_secrets;
    std::shared_ptr<hub::Hub> m_hub;
    server::SettingsView m_settings;
    LinkOptions m_options;
    std::mutex m_start_mutex;
    std::mutex m_running_mutex;
    std::unique_ptr<Running> m_running;
    std::uint64_t m_stops = 0;  // under m_running_mutex
    std::mutex m_error_mutex;
    std::optional<std::string> m_error;
    std::mutex m_announcement_mutex;
    std::optional<discovery::Announcement> m_announcement;
    std::mutex m_relay_mutex;
    relay_client::RelayHandle m_relay;
};

// The record the running link is announced with: the instance and host names derived from the
// computer name, the port, and "v"="1", "fp"= the first 16 digits of the fingerprint. Fails with
// "the certificate fingerprint is not valid" when the fingerprint has fewer than 16 hex digits.
[[nodiscard]] std::expected<discovery::Announcement, std::string> announcement_for(std::string_view computer,
                                                                                   std::uint16_t port,
                                                                                   std::string_view fingerprint);

// {"enabled","running","port","host","name","clients","error","relayState"}
[[nodiscard]] json::Json status_answer(const LinkStatus& status);

// The computer's address on the local network, as a phone would reach it; "" when none is found.
// Nothing is sent: a UDP socket is only connected to learn the route's source address.
[[nodiscard]] std::string local_address();

}  // namespace pimu::phone_link
