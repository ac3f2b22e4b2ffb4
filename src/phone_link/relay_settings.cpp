/*
 * Checks and formats relay addresses, decodes and encodes the base64url texts the secrets are
 * stored as, and turns the relay's state into JSON. relay_credentials gathers what a connection
 * needs: it asks for a valid access key first, then reads the room id and room key from the
 * SecretStore, and falls back to create_relay_room when that pair is unusable. The stored texts
 * are judged by the strict base64url_decode and by the number of bytes it gives. The store holds
 * the only lasting state, and the local text copies of the room key are wiped once used.
 */
#include "phone_link/relay_settings.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

#include "core/net.hpp"
#include "core/text.hpp"

namespace pimu::phone_link {

namespace {

// A character's position is its 6-bit value, so the order matters: "A" is 0, "-" is 62 and "_" is
// 63.
constexpr std::string_view k_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view k_example = "Use only the address, like wss://relay.example.com";
constexpr std::string_view k_scheme = "The address must start with wss://";
constexpr std::string_view k_port = "That port is not valid";
constexpr std::string_view k_host = "That is not a valid address";

// A decimal number with one optional leading "+", at most 65535 (0 is refused later).
std::optional<std::uint32_t> port_number(std::string_view text) {
    if (text.starts_with('+'))
        text.remove_prefix(1);
    // all_of holds for an empty range, so without the empty test a lone "+" or the nothing after
    // "[::1]:" would read as port 0.
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Testing after each digit keeps value at 65535 or less before the next multiplication, so
        // it cannot overflow however long the text is.
        if (value > 65535)
            return std::nullopt;
    }
    return value;
}

// Accepts letters, digits, "-" and "." up to 253 characters, without a leading dot or hyphen or
// two dots in a row. "[::1]" is the one IPv6 form that passes, and it has to be matched first
// because brackets and colons fail the character test.
bool valid_host(std::string_view host) {
    if (host == "[::1]")
        return true;
    if (host.empty() || host.size() > 253 || host.starts_with('.') || host.starts_with('-') ||
        host.find("..") != std::string_view::npos)
        return false;
    return std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    });
}

std::string_view as_text(std::span<const unsigned char> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

std::expected<RelayAddress, std::string> check_relay_url(std::string_view text) {
    text = text::trim_ascii(text);
    RelayAddress out;
    if (text.starts_with("wss://"))
        text.remove_prefix(6);
    else if (text.starts_with("ws://"))
        out.secure = false, text.remove_prefix(5);
    else
        return std::unexpected(std::string(k_scheme));
    // A path after the authority is dropped.
    std::string_view authority = text.substr(0, text.find('/'));
    if (authority.empty() || authority.find_first_of("/?#@ \\") != std::string_view::npos)
        return std::unexpected(std::string(k_example));

    std::optional<std::uint32_t> port;
    std::string_view host = authority;
    auto colon = authority.rfind(':');
    bool bracketed = authority.starts_with('[');
    // "host:8443" splits at the last colon. "host:" and "::1" are not split, so the colon stays in
    // the host and valid_host refuses it.
    if (colon != std::string_view::npos && colon != 0 && authority[colon - 1] != ':' && colon + 1 != authority.size() &&
        !bracketed) {
        host = authority.substr(0, colon);
        port = port_number(authority.substr(colon + 1));
        if (!port)
            return std::unexpected(std::string(k_port));
    } else if (bracketed && colon != std::string_view::npos && colon != 0 && authority[colon - 1] == ']') {
        // "[::1]:8443" splits here, because the last colon follows the bracket. In a plain "[::1]"
        // the last colon follows another colon, so the whole text stays the host.
        host = authority.substr(0, colon);
        port = port_number(authority.substr(colon + 1));
        if (!port)
            return std::unexpected(std::string(k_port));
    }
    if (!valid_host(host))
        return std::unexpected(std::string(k_host));
    // Port 0 parses as a number and is refused here, after the host, so a bad host is reported
    // first.
    if (port && *port == 0)
        return std::unexpected(std::string(k_port));
    if (!out.secure && host != "localhost" && host != "127.0.0.1" && host != "[::1]")
        return std::unexpected(std::string(k_scheme));
    out.host = std::string(host);
    out.port = static_cast<std::uint16_t>(port.value_or(out.secure ? 443 : 80));
    return out;
}

std::string relay_url(const RelayAddress& address) {
    std::string out = (address.secure ? "wss://" : "ws://") + address.host;
    if (address.port != (address.secure ? 443 : 80))
        out += ":" + std::to_string(address.port);
    return out;
}

// Collects 6 bits per character and emits a byte whenever 8 are held. 22 characters are 132 bits,
// so 16 bytes and 4 spare bits; 43 are 258 bits, so 32 bytes and 2 spare. A remainder of one
// character would hold 6 bits, too few for a byte.
std::optional<std::vector<unsigned char>> base64url_decode(std::string_view text) {
    if (text.size() % 4 == 1)
        return std::nullopt;
    std::vector<unsigned char> out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t bits = 0;
    int held = 0;
    for (char c : text) {
        auto value = k_alphabet.find(c);
        if (value == std::string_view::npos)
            return std::nullopt;
        bits = bits << 6 | static_cast<std::uint32_t>(value);
        held += 6;
        if (held >= 8) {
            held -= 8;
            out.push_back(static_cast<unsigned char>(bits >> held));
            // Keeps just the bits not yet emitted, so bits never grows past 12 and the test after
            // the loop sees the spare bits alone.
            bits &= (1u << held) - 1;
        }
    }
    // Refusing nonzero spare bits leaves one accepted text for each byte sequence.
    if (bits != 0)  // the last character's unused bits
        return std::nullopt;
    return out;
}

std::string base64url_encode(std::span<const unsigned char> bytes) {
    return net::base64url_encode(as_text(bytes));
}

bool is_valid_access_key(std::string_view text) {
    if (text.size() != 43)
        return false;
    auto bytes = base64url_decode(text);
    return bytes && bytes->size() == 32;
}

// A failed read, a missing entry and a malformed key all give nothing, so the caller cannot tell
// them apart.
std::optional<std::string> read_access_key(const SecretStore& store) {
    auto stored = store.get(access_secret);
    if (!stored || !*stored || !is_valid_access_key(**stored))
        return std::nullopt;
    return *stored;
}

std::expected<RelayRoom, std::string> create_relay_room(const SecretStore& store) {
    std::vector<unsigned char> room(16), key(32);
    // RAND_bytes reports success with 1; nothing is stored unless both calls succeed.
    if (RAND_bytes(room.data(), static_cast<int>(room.size())) != 1 ||
        RAND_bytes(key.data(), static_cast<int>(key.size())) != 1)
        return std::unexpected("no secure random source");
    RelayRoom out{base64url_encode(room), SecretBytes(std::move(key))};
    std::string key_text = base64url_encode(out.room_key.bytes());
    auto stored = store.set(room_secret, out.room_id);
    if (stored)
        stored = store.set(room_key_secret, key_text);
    // Wiped before the error test, so the text copy is gone on the failing path too.
    cleanse(key_text);
    if (!stored)
        return std::unexpected(stored.error());
    return out;
}

// The access key comes first, so without one no room is read or created.
std::expected<RelayConfig, std::string> relay_credentials(const SecretStore& store) {
    auto access = read_access_key(store);
    if (!access)
        return std::unexpected("no access key");
    RelayConfig out;
    out.access_key = std::move(*access);
    auto room_read = store.get(room_secret);
    if (!room_read)
        return std::unexpected(std::move(room_read.error()));
    auto key_read = store.get(room_key_secret);
    if (!key_read)
        return std::unexpected(std::move(key_read.error()));
    auto& room = *room_read;
    auto& key_text = *key_read;
    auto room_bytes = room && room->size() == 22 ? base64url_decode(*room) : std::nullopt;
    // A missing or undecodable key becomes empty bytes, which fail the 32-byte test below and lead
    // to a new pair.
    SecretBytes key(key_text ? base64url_decode(*key_text).value_or(std::vector<unsigned char>{})
                             : std::vector<unsigned char>{});
    if (key_text)
        cleanse(*key_text);
    // The id and key are kept or replaced together; one good half is not combined with a new other
    // half.
    if (room_bytes && room_bytes->size() == 16 && key.bytes().size() == 32) {
        out.room_id = std::move(*room);
        out.room_key = std::move(key);
        return out;
    }
    // Either is missing or unusable: both are made anew together.
    auto made = create_relay_room(store);
    if (!made)
        return std::unexpected(made.error());
    out.room_id = std::move(made->room_id);
    out.room_key = std::move(made->room_key);
    return out;
}

std::string_view relay_state_name(relay_client::RelayState state) {
    using enum relay_client::RelayState;
    switch (state) {
        case Off:
            return "off";
        case Connecting:
            return "connecting";
        case Waiting:
            return "waiting";
        case Linked:
            return "linked";
        case AccessRefused:
            return "accessRefused";
        case Unreachable:
            return "unreachable";
        case RoomTaken:
            return "roomTaken";
        case TooMany:
            return "tooMany";
    }
    // Reached only by a value outside the enumerators.
    return "off";
}

json::Json relay_status_answer(const RelayStatus& status) {
    json::Json o = json::Json::object();
    o["enabled"] = status.enabled;
    o["url"] = status.url;
    o["hasAccess"] = status.hasAccess;
    o["state"] = relay_state_name(status.state);
    return o;
}

}  // namespace pimu::phone_link
