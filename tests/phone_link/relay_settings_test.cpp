// The relay address check, strict base64url, the access key and the room credentials kept in the
// secret store, and the status record.
#include "phone_link/relay_settings.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "phone_link/secret_map.hpp"

namespace pimu::phone_link {
namespace {

// The four sentences a refused address can get in these tests. Which one appears shows which check
// refused the address.
constexpr const char* k_scheme = "The address must start with wss://";
constexpr const char* k_only = "Use only the address, like wss://relay.example.com";
constexpr const char* k_port = "That port is not valid";
constexpr const char* k_host = "That is not a valid address";

// Checks both directions: the text is taken apart into host, port and security, and those parts
// are put together again in the normal form.
TEST(RelayAddressCheck, AcceptsAndNormalises) {
    struct Case {
        const char* in;
        const char* host;
        std::uint16_t port;
        bool secure;
        const char* normal;
    };
    // A missing port is filled in from the scheme, 443 for wss and 80 for ws, and left out again
    // when writing. The path is dropped, and the brackets of an IPv6 address stay part of the
    // host. The ws cases all name this computer itself.
    const Case cases[] = {
        {"  wss://relay.example.org:443/  ", "relay.example.org", 443, true, "wss://relay.example.org"},
        {"wss://relay.example.org:8443", "relay.example.org", 8443, true, "wss://relay.example.org:8443"},
        {"wss://relay.example.org/some/path", "relay.example.org", 443, true, "wss://relay.example.org"},
        {"wss://r.example:+8443", "r.example", 8443, true, "wss://r.example:8443"},
        {"wss://r-1.example:65535", "r-1.example", 65535, true, "wss://r-1.example:65535"},
        {"ws://localhost:8080", "localhost", 8080, false, "ws://localhost:8080"},
        {"ws://127.0.0.1", "127.0.0.1", 80, false, "ws://127.0.0.1"},
        {"ws://127.0.0.1:80", "127.0.0.1", 80, false, "ws://127.0.0.1"},
        {"ws://[::1]:9000", "[::1]", 9000, false, "ws://[::1]:9000"},
        {"wss://[::1]", "[::1]", 443, true, "wss://[::1]"},
    };
    for (const auto& c : cases) {
        auto a = check_relay_url(c.in);
        ASSERT_TRUE(a) << c.in << ": " << a.error();
        EXPECT_EQ(*a, (RelayAddress{c.host, c.port, c.secure})) << c.in;
        EXPECT_EQ(relay_url(*a), c.normal) << c.in;
    }
}

TEST(RelayAddressCheck, RefusesWithTheRightSentence) {
    // The scheme is matched in lower case, and ws to another computer gets the scheme sentence,
    // not a host one. A colon with nothing after it is a port error behind brackets but a host
    // error behind a name. A bracketed address other than ::1 is refused even with a good port.
    const std::pair<std::string, const char*> cases[] = {
        {"relay.example.org", k_scheme},
        {"WSS://relay.example.org", k_scheme},
        {"https://relay.example.org", k_scheme},
        {"ws://192.168.1.10:8080", k_scheme},
        {"ws://relay.example.org", k_scheme},
        {"wss://", k_only},
        {"wss:///path", k_only},
        {"wss://user@relay.example.org", k_only},
        {"wss://relay.example.org?x=1", k_only},
        {"wss://relay.example.org#top", k_only},
        {"wss://relay example.org", k_only},
        {"wss://relay\\example.org", k_only},
        {"wss://relay.example.org:0", k_port},
        {"wss://relay.example.org:70000", k_port},
        {"wss://relay.example.org:80a", k_port},
        {"wss://relay.example.org:-1", k_port},
        {"wss://[::1]:", k_port},
        {"wss://[::1]:+", k_port},
        {"wss://[::1]:-", k_port},
        {"wss://[fe80::1]:443", k_host},
        {"wss://[fe80::1]", k_host},
        {"wss://relay.example.org:", k_host},
        {"wss://.relay.example.org", k_host},
        {"wss://-relay.example.org", k_host},
        {"wss://relay..example.org", k_host},
        {"wss://relay_1.example.org", k_host},
        {"wss://" + std::string(254, 'a'), k_host},
    };
    for (const auto& [in, error] : cases) {
        auto a = check_relay_url(in);
        ASSERT_FALSE(a) << in;
        EXPECT_EQ(a.error(), error) << in;
    }
    // 253 characters is the longest name accepted; the table above ends with one of 254.
    EXPECT_TRUE(check_relay_url("wss://" + std::string(253, 'a')));
}

TEST(Base64Url, DecodesStrictly) {
    EXPECT_EQ(base64url_decode("").value().size(), 0u);
    // The characters stand for 62, 63 and 60, in bits 111110 111111 111100. The first sixteen bits
    // are fb ff and the two left over are zero, as they must be.
    EXPECT_EQ(base64url_decode("-_8").value(), (std::vector<unsigned char>{0xfb, 0xff}));
    EXPECT_EQ(base64url_decode("AQ").value(), (std::vector<unsigned char>{1}));
    // One character, or five, leaves a group of six bits that makes no byte. "AR" ends in 010001,
    // so its four spare bits are not zero, unlike in "AQ". Padding signs, the ordinary alphabet's
    // + and /, and spaces are refused as well.
    for (const char* bad : {"A", "AQ==", "AR", "A+8", "A/8", "AQ=", "ABCDE", "AB C"})
        EXPECT_FALSE(base64url_decode(bad)) << bad;
    std::vector<unsigned char> all(256);
    for (std::size_t i = 0; i < all.size(); ++i)
        all[i] = static_cast<unsigned char>(i);
    // The lengths cover all three remainders of a division by 3, so whole groups and both kinds of
    // short last group occur; 256 brings in each byte value.
    for (std::size_t n : {0u, 1u, 2u, 3u, 16u, 32u, 256u}) {
        std::span<const unsigned char> part(all.data(), n);
        auto text = base64url_encode(part);
        EXPECT_EQ(base64url_decode(text).value(), std::vector<unsigned char>(part.begin(), part.end())) << n;
    }
}

// 43 characters carry 258 bits, two more than 32 bytes need, and those two must be zero. The final
// 8 is 60 (111100) and passes; a 9 is 61 (111101) and sets a spare bit. Requiring this leaves one
// spelling for each key.
TEST(AccessKey, IsFortyThreeCharactersOfThirtyTwoBytes) {
    const std::string good = "v0aPf1N7s1ou3Re6GNTn5-4fL8Kzwz1Lg2FdbMINY68";
    EXPECT_TRUE(is_valid_access_key(good));
    const std::string cases[] = {
        good.substr(0, 42),
        good + "A",
        "v0aPf1N7s1ou3Re6GNTn5+4fL8Kzwz1Lg2FdbMINY68",
        "v0aPf1N7s1ou3Re6GNTn5/4fL8Kzwz1Lg2FdbMINY68",
        "v0aPf1N7s1ou3Re6GNTn5-4fL8Kzwz1Lg2FdbMINY69",  // unused low bits set
        "v0aPf1N7s1ou3Re6GNTn5-4fL8Kzwz1Lg2FdbMINY6=",
    };
    for (const auto& bad : cases)
        EXPECT_FALSE(is_valid_access_key(bad)) << bad;
    test::SecretMap secrets;
    EXPECT_FALSE(read_access_key(secrets.store()));
    // Put into the store directly, so this shows that reading checks the key again and does not
    // rely on what was written.
    secrets.values[std::string(access_secret)] = cases[2];
    EXPECT_FALSE(read_access_key(secrets.store()));
    secrets.values[std::string(access_secret)] = good;
    EXPECT_EQ(read_access_key(secrets.store()), good);
}

TEST(RelayCredentials, NeedAnAccessKeyAndKeepAUsableRoom) {
    const std::string access = "v0aPf1N7s1ou3Re6GNTn5-4fL8Kzwz1Lg2FdbMINY68";
    test::SecretMap secrets;
    auto none = relay_credentials(secrets.store());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "no access key");
    // The access key is checked first: a computer without one must not leave a room behind in the
    // store.
    EXPECT_FALSE(secrets.values.contains(std::string(room_secret)));

    secrets.values[std::string(access_secret)] = access;
    // With a key present but no room, the call makes the room id and room key and stores both.
    auto first = relay_credentials(secrets.store()).value();
    EXPECT_EQ(first.access_key, access);
    // 16 bytes in Base64url without padding: 128 bits in 22 characters of six bits.
    EXPECT_EQ(first.room_id.size(), 22u);
    EXPECT_EQ(first.room_id, secrets.values[std::string(room_secret)]);
    EXPECT_EQ(base64url_encode(first.room_key.bytes()), secrets.values[std::string(room_key_secret)]);
    EXPECT_EQ(first.room_key.bytes().size(), 32u);
    // A second call must return the stored room. A new one would cut off the phones that already
    // hold the old id and key.
    auto second = relay_credentials(secrets.store()).value();
    EXPECT_EQ(second.room_id, first.room_id);
    EXPECT_EQ(second.room_key.bytes(), first.room_key.bytes());

    // One unusable half replaces both.
    for (auto [name, value] : std::vector<std::pair<std::string_view, std::string>>{
             {room_secret, first.room_id.substr(0, 21)},
             {room_key_secret, "AAAA"},
             {room_secret, "QEOBP2ZHHokJVThIYD9WAj"},  // 22 characters, unused bits set
         }) {
        // Read anew on each pass, since the pass before has replaced the room.
        auto before = relay_credentials(secrets.store()).value();
        secrets.values[std::string(name)] = value;
        // The id and the key are used as a pair, so the good half is replaced together with the
        // damaged one.
        auto after = relay_credentials(secrets.store()).value();
        EXPECT_NE(after.room_id, before.room_id) << value;
        EXPECT_NE(after.room_key.bytes(), before.room_key.bytes()) << value;
    }
    // A store that cannot be read keeps its room: the phones that hold it still meet the desktop.
    auto held = secrets.values;
    for (auto name : {room_secret, room_key_secret}) {
        // A read that fails is different from a value that is absent: absent means make a new
        // room, failed means report the error and write nothing.
        secrets.unreadable = {std::string(name)};
        auto unread = relay_credentials(secrets.store());
        ASSERT_FALSE(unread) << name;
        EXPECT_EQ(unread.error(), "the keyring did not answer") << name;
        // Compares the whole map, so a write to any other entry would show as well.
        EXPECT_EQ(secrets.values, held) << name;
    }
    // Reading must work again, or the next step would stop at the read error and not reach the
    // refused write.
    secrets.unreadable.clear();

    // Removing one half forces a new room to be written. When that write is refused the caller
    // gets the error, not credentials that would be gone at the next call.
    secrets.values.erase(std::string(room_secret));
    secrets.refuse_writes = true;
    auto refused = relay_credentials(secrets.store());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the keyring is locked");
}

// The names and the order of the keys are compared as text, so renaming a state or moving a field
// shows up here.
TEST(RelayStatus, AnswersInItsKeyOrderWithEveryStateName) {
    using enum relay_client::RelayState;
    const std::pair<relay_client::RelayState, const char*> names[] = {
        {Off, "off"},
        {Connecting, "connecting"},
        {Waiting, "waiting"},
        {Linked, "linked"},
        {AccessRefused, "accessRefused"},
        {Unreachable, "unreachable"},
        {RoomTaken, "roomTaken"},
        {TooMany, "tooMany"},
    };
    for (auto [state, name] : names)
        EXPECT_EQ(relay_state_name(state), name);
    // An empty record answers "off" with no address, which is also what the status command gives
    // before anything is set.
    EXPECT_EQ(json::dump(relay_status_answer({})), R"({"enabled":false,"url":"","hasAccess":false,"state":"off"})");
    EXPECT_EQ(json::dump(relay_status_answer({true, "wss://r.example", true, Linked})),
              R"({"enabled":true,"url":"wss://r.example","hasAccess":true,"state":"linked"})");
    relay_client::StateCell cell;
    // A new cell starts at Connecting, unlike the record above, whose default state is Off.
    EXPECT_EQ(cell.get(), Connecting);
}

}  // namespace
}  // namespace pimu::phone_link
