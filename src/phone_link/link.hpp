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
    // and returned.
    std::expected<void, std::string> start();
    // Closes every phone ("closed", "the phone link was turned off") and the listener.
    void stop();
    [[nodiscard]] LinkStatus status(bool enabled);
    // The running server's certificate fingerprint, when it runs.
    [[nodiscard]] std::optional<std::string> fingerprint();
    [[nodiscard]] const std::shared_ptr<hub::Hub>& hub() const { return m_hub; }
    [[nodiscard]] const SecretStore& secrets() const { return m_secrets; }

    // Stops the relay task, then starts a new one when the link runs, the relay is on, its
    // address checks and its credentials are there. Each refusal is logged.
    void start_relay();
    // The relay task's state, "off" without one.
    [[nodiscard]] relay_client::RelayState relay_state();

private:
    struct Running;
    std::expected<std::unique_ptr<Running>, std::string> start_server();

    boost::asio::io_context& m_io;
    SecretStore m_secrets;
    std::shared_ptr<hub::Hub> m_hub;
    server::SettingsView m_settings;
    LinkOptions m_options;
    std::mutex m_running_mutex;
    std::unique_ptr<Running> m_running;
    std::mutex m_error_mutex;
    std::optional<std::string> m_error;
    std::mutex m_relay_mutex;
    relay_client::RelayHandle m_relay;
};

// {"enabled","running","port","host","name","clients","error","relayState"}
[[nodiscard]] json::Json status_answer(const LinkStatus& status);

// The computer's address on the local network, as a phone would reach it; "" when none is found.
// Nothing is sent: a UDP socket is only connected to learn the route's source address.
[[nodiscard]] std::string local_address();

}  // namespace pimu::phone_link
