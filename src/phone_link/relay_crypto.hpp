// The end-to-end protocol between the computer and a paired phone across the relay: the phone's
// init and the computer's accept (HMAC-SHA256 over keys derived from the room key with HKDF), then
// data frames that each carry one line, sealed with AES-256-GCM under a per-direction session key,
// numbered, and padded to a multiple of 128 bytes. The computer is always the responder and sends
// in direction 2. Every key and derived secret is wiped as soon as it is no longer needed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pimu::phone_link::relay_crypto {

inline constexpr std::size_t nonce_size = 16;
inline constexpr std::size_t key_size = 32;
inline constexpr std::size_t handshake_size = 58;
inline constexpr std::size_t header_size = 10;
inline constexpr std::size_t tag_size = 16;
inline constexpr std::size_t aad_size = 48;
inline constexpr std::size_t min_frame = header_size + tag_size;
inline constexpr std::size_t max_frame = 66'000;
inline constexpr std::size_t max_line = 65'536;
inline constexpr std::uint64_t last_counter = 0xFFFF'FFFF;
inline constexpr std::uint8_t phone_to_computer = 1;
inline constexpr std::uint8_t computer_to_phone = 2;
inline constexpr std::string_view label = "nimbar-relay/v1";

using Nonce = std::array<unsigned char, nonce_size>;
using KeyBytes = std::array<unsigned char, key_size>;

// Overwrites the bytes with zeros in a way the compiler cannot drop.
void wipe(std::span<unsigned char> bytes);

// 16 bytes from the system's random source; a failing source ends the program.
[[nodiscard]] Nonce random_nonce();

// HKDF-SHA256 (extract, then expand) into `out`.
void hkdf_fill(std::span<const unsigned char> input_key, std::span<const unsigned char> salt, std::string_view info,
               std::span<unsigned char> out);

// HKDF with an empty salt and the info "nimbar-relay/v1 " + purpose ("auth" or "join").
[[nodiscard]] KeyBytes derive_key(std::span<const unsigned char, key_size> room_key, std::string_view purpose);

// An AES-256-GCM key, ready to seal or open; its schedule is wiped when it is dropped.
class AeadKey {
public:
    AeadKey() = default;
    explicit AeadKey(std::span<const unsigned char, key_size> key);
    ~AeadKey();
    AeadKey(AeadKey&& other) noexcept;
    AeadKey& operator=(AeadKey&& other) noexcept;
    AeadKey(const AeadKey&) = delete;
    AeadKey& operator=(const AeadKey&) = delete;
    [[nodiscard]] explicit operator bool() const { return m_key != nullptr; }

    struct Material;
    [[nodiscard]] Material* material() const { return m_key.get(); }

private:
    std::unique_ptr<Material> m_key;
};

[[nodiscard]] AeadKey aead_key(std::span<const unsigned char, key_size> key);

// "nimbar-relay/v1" ‖ room id (its 22 characters) ‖ direction ‖ the frame's 10-byte header.
[[nodiscard]] std::array<unsigned char, aad_size> frame_aad(std::string_view room_id, std::uint8_t direction,
                                                            std::span<const unsigned char, header_size> header);

// One session's keys and counters, held by the computer.
struct SessionKeys {
    AeadKey send;     // computer -> phone
    AeadKey receive;  // phone -> computer
    std::uint8_t direction = computer_to_phone;
    std::uint64_t send_counter = 0;
    std::uint64_t expected_receive = 0;
    bool exhausted = false;
};

enum class InitFailure { Malformed, BadMac };

struct Accepted {
    std::array<unsigned char, handshake_size> accept{};
    SessionKeys keys;
};

// Checks a phone's init and answers the accept with the session's keys.
[[nodiscard]] std::expected<Accepted, InitFailure> respond(std::span<const unsigned char, key_size> room_key,
                                                           std::string_view room_id,
                                                           std::span<const unsigned char> init,
                                                           const Nonce& desktop_nonce);

// The frame carrying `line` from the computer, or nothing when the line is over 65,536 bytes or
// the send counter is used up (the caller then ends the session).
[[nodiscard]] std::expected<std::vector<unsigned char>, std::string> seal_line(SessionKeys& keys,
                                                                               std::string_view room_id,
                                                                               std::string_view line);

// The line a frame from the phone carries; any failed check is an error (the session ends).
[[nodiscard]] std::expected<std::string, std::string> open_frame(SessionKeys& keys, std::string_view room_id,
                                                                 std::span<const unsigned char> frame);

// The same two operations for either direction, for the tests' and benchmarks' phone side.
[[nodiscard]] std::expected<std::vector<unsigned char>, std::string> seal(const AeadKey& key, std::string_view room_id,
                                                                          std::uint8_t direction, std::uint64_t counter,
                                                                          std::string_view line);
[[nodiscard]] std::expected<std::string, std::string> open(const AeadKey& key, std::string_view room_id,
                                                           std::uint8_t direction, std::uint64_t expected_counter,
                                                           std::span<const unsigned char> frame);

}  // namespace pimu::phone_link::relay_crypto
