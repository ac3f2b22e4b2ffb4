// What surrounds the relay client on the desktop: the relay address and its check, the
// credentials in the internal secret store (the access key the user enters, the room id and room
// key the computer makes), the relay's state cell with its names, and the status record the
// settings window shows.
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "phone_link/identity.hpp"

namespace pimu::phone_link {

inline constexpr std::string_view access_secret = "phone-relay-access";
inline constexpr std::string_view room_secret = "phone-relay-room";
inline constexpr std::string_view room_key_secret = "phone-relay-key";

// A relay address that passed the check.
struct RelayAddress {
    std::string host;  // as written ("[::1]" keeps its brackets)
    std::uint16_t port = 443;
    bool secure = true;  // wss
    bool operator==(const RelayAddress&) const = default;
};

// The text without ASCII white space at either end as a relay address, or the sentence that says what is wrong with it.
[[nodiscard]] std::expected<RelayAddress, std::string> check_relay_url(std::string_view text);
// "wss://" or "ws://", the host, and ":port" only when it is not the scheme's default.
[[nodiscard]] std::string relay_url(const RelayAddress& address);

// Strict base64url: no padding, no character outside the alphabet, a length that does not leave
// one character over, and zero unused bits in the last character.
[[nodiscard]] std::optional<std::vector<unsigned char>> base64url_decode(std::string_view text);
[[nodiscard]] std::string base64url_encode(std::span<const unsigned char> bytes);
// 43 characters that decode to 32 bytes.
[[nodiscard]] bool is_valid_access_key(std::string_view text);
// The stored access key when it is valid.
[[nodiscard]] std::optional<std::string> read_access_key(const SecretStore& store);

// What the relay client needs: the room id text, the access key and the 32-byte room key (wiped
// when dropped).
struct RelayConfig {
    std::string room_id;
    std::string access_key;
    SecretBytes room_key;
};

struct RelayRoom {
    std::string room_id;
    SecretBytes room_key;
};
// New room id (16 random bytes) and room key (32), stored as base64url, room first.
[[nodiscard]] std::expected<RelayRoom, std::string> create_relay_room(const SecretStore& store);
// The access key, and the stored room and key when both are usable, else a new pair; a store that
// cannot be read fails with its error, and no new pair is made over the stored one.
[[nodiscard]] std::expected<RelayConfig, std::string> relay_credentials(const SecretStore& store);

namespace relay_client {

enum class RelayState : std::uint8_t {
    Off = 0,
    Connecting = 1,
    Waiting = 2,
    Linked = 3,
    AccessRefused = 4,
    Unreachable = 5,
    RoomTaken = 6,
    TooMany = 7,
};

// The state one relay task shows; written by the task and by the stop, read by the status. Once
// stopped it stays "off": a task that is still unwinding cannot write over it.
class StateCell {
public:
    [[nodiscard]] RelayState get() const {
        std::lock_guard lock(m_mutex);
        return m_state;
    }
    void set(RelayState state) {
        std::lock_guard lock(m_mutex);
        if (!m_stopped)
            m_state = state;
    }
    void stop() {
        std::lock_guard lock(m_mutex);
        m_stopped = true;
        m_state = RelayState::Off;
    }

private:
    mutable std::mutex m_mutex;
    RelayState m_state = RelayState::Connecting;
    bool m_stopped = false;
};

}  // namespace relay_client

[[nodiscard]] std::string_view relay_state_name(relay_client::RelayState state);

struct RelayStatus {
    bool enabled = false;
    std::string url;
    bool hasAccess = false;
    relay_client::RelayState state = relay_client::RelayState::Off;
};
// {"enabled","url","hasAccess","state"}
[[nodiscard]] json::Json relay_status_answer(const RelayStatus& status);

}  // namespace pimu::phone_link
