// The relay's end-to-end encryption against an independent phone written with Node's own crypto
// (relay_wire.mjs): known-answer vectors, every rule of the init and of the frames, and a thousand
// random lines sealed here and opened there and back.
#include "phone_link/relay_crypto.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <random>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/net.hpp"
#include "phone_link/identity.hpp"
#include "support/child_lines.hpp"
#include "support/program.hpp"
#include "support/tree_paths.hpp"

namespace pimu::phone_link::relay_crypto {
namespace {

const std::string k_dir = std::string(pimu::test::source_dir()) + "/tests/phone_link/";

// Throws on text that is not hex, which fails the test at once. The overload below goes the other
// way.
std::vector<unsigned char> hex(std::string_view text) {
    return hex_decode(text).value();
}
std::string hex(std::span<const unsigned char> bytes) {
    return hex_encode(bytes);
}

// The vectors' inputs: room key 00..1f, room bytes 40..4f, Np a1 x16, Nd b2 x16.
struct Fixed {
    // With the key, the room and both nonces fixed, the handshake and the frames come out the same
    // on each run and can be compared byte for byte.
    KeyBytes key{};
    std::string room = "QEFCQ0RFRkdISUpLTE1OTw";
    Nonce np{}, nd{};
    Fixed() {
        for (std::size_t i = 0; i < key.size(); ++i)
            key[i] = static_cast<unsigned char>(i);
        np.fill(0xa1);
        nd.fill(0xb2);
    }
    std::vector<unsigned char> init() const { return hex(vectors()["init"].get<std::string>()); }
    // Made once by relay_crypto_peer.mjs ("vectors") with Node's crypto.
    static const json::Json& vectors() {
        // Parsed on first use and shared by the tests; value() throws if the literal is not valid
        // JSON.
        static const json::Json v = json::parse(R"({
          "roomId": "QEFCQ0RFRkdISUpLTE1OTw",
          "auth": "deb85db3d594eea58ba16b698829490f48c607dc330d91465da8ebb69085cfb8",
          "join": "v0aPf1N7s1ou3Re6GNTn5-4fL8Kzwz1Lg2FdbMINY68",
          "init": "01010000000000000000a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1fbd15c6ca7f197ad389106211508f082ada98adbfff74b86807ed66830f8277b",
          "accept": "01020000000000000000b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b24a1e9690eae2f8ac18ef25091de36cee31d2087db5d560f0a1bf8f7cd379a8f4",
          "toComputer": "1b79408057fa947cde2025bdebc452c18910e329150b29f02545293f738e78bb",
          "toPhone": "4da1fe6f9d6d0e15c94f636ae862daf734dffce9e6a44cfd1a1665893ac58930",
          "pingFromPhone": "01030000000000000000439cab5154cf24593ac062078dd0cd7ad99b7a1e8343c1b1f4dcd9f325c46464570a54f875c693b15c0de4df1410bfa1a33592d097ed30e115d7f278ddca71fdb6ea2e70b56d1e0e3b21bf59bc9829392bf8d4a164e1d4f8ff25d428c62b7feb7f0267316706bc3347c21bcaf152929fa24e24a96496672b1f804322b4a45a28c281a6778b0a936b252c39bf2095259e",
          "pongToPhone": "01030000000000000000eac4ea3c9fcef9c7c31e39bc3bc1bc41fcb098628d1de4cc513299b8993c3492978797838cd1ab4b9a09adb9d0e9138f5a98f7f3395b181888bf7d63dbe0b7acafa7764f1bd3224db1a80a7104c5ad81fd6df1c2035dbc57cd82411522ffc0c498f9ef924c0a4168f3e044058d7724ba7bc18f48eae4c4bf19ce46737eee677935ab04704d5c3412773c809116a1d45d",
          "emptyToPhone": "010300000000000000017307c7ae4a62162075edc1b5954aea00590efc63b53b23d31f257e45c61242a5046a75feece26fd5e508c989eb614ff2a0818209cba6ba90b838859a6bcae89ac8883bc4904fe50edb115e5f6a40a335cd5e6233422afe2f8c2e04e61c0495247f28b35df5b837e59486daa7e1a2c476d821706f7146653107d97ab5d2e334a79606e0902171fed2e15957af162b3dca"
        })")
                                        .value();
        return v;
    }
    // Each call answers the same init with the same nonce, so it gives a new session with equal
    // keys and both counters back at zero. Tests call it again whenever an earlier frame must not
    // influence the next.
    Accepted accepted() const { return respond(key, room, init(), nd).value(); }
};

// Runs the generator again and compares the whole dump, so the literal above and the Node script
// cannot drift apart unnoticed.
TEST(RelayCrypto, VectorsStillComeOutOfTheNodePeer) {
    if (!test::on_path("node"))
        GTEST_SKIP() << "node is the peer";
    auto fresh = json::parse(test::run_tool({"node", k_dir + "relay_crypto_peer.mjs", "vectors"}));
    ASSERT_TRUE(fresh);
    EXPECT_EQ(json::dump(*fresh), json::dump(Fixed::vectors()));
}

TEST(RelayCrypto, DerivationsHandshakeAndFramesMatchTheKnownAnswers) {
    Fixed f;
    const auto& v = Fixed::vectors();
    EXPECT_EQ(hex(derive_key(f.key, "auth")), v["auth"]);
    auto join = derive_key(f.key, "join");
    // The encoder takes characters, hence the cast; the bytes themselves are unchanged.
    EXPECT_EQ(net::base64url_encode({reinterpret_cast<const char*>(join.data()), join.size()}), v["join"]);

    auto accepted = f.accepted();
    EXPECT_EQ(hex(accepted.accept), v["accept"]);
    // The session keys, seen through what they seal and open.
    auto pong = seal_line(accepted.keys, f.room, R"({"type":"pong"})");
    ASSERT_TRUE(pong);
    // The order of the sealing calls matters: this frame takes counter 0 and the empty line below
    // takes counter 1, as the eight bytes after the version and type show in the vectors.
    EXPECT_EQ(hex(*pong), v["pongToPhone"]);
    auto empty = seal_line(accepted.keys, f.room, "");
    EXPECT_EQ(hex(empty.value()), v["emptyToPhone"]);
    EXPECT_EQ(accepted.keys.send_counter, 2u);
    auto ping = open_frame(accepted.keys, f.room, hex(v["pingFromPhone"].get<std::string>()));
    EXPECT_EQ(ping.value(), R"({"type":"ping"})");
    // Sending and receiving count separately: two lines went out, one came in.
    EXPECT_EQ(accepted.keys.expected_receive, 1u);

    // Every frame also checks out against keys taken straight from the Node derivation.
    auto to_phone = hex(v["toPhone"].get<std::string>());
    // A fixed-size span made from a pointer and a length needs exactly key_size bytes behind it.
    AeadKey key(std::span<const unsigned char, key_size>(to_phone.data(), key_size));
    // Passing key, direction and counter by hand must give the same frame as the session did,
    // which ties the session's send key to the Node derivation.
    EXPECT_EQ(hex(seal(key, f.room, computer_to_phone, 0, R"({"type":"pong"})").value()), v["pongToPhone"]);
}

// An init is 58 bytes: version, type, eight counter bytes that must be zero, the 16-byte nonce
// from byte 10 and the 32-byte MAC from byte 26. The kind of failure tells which check refused it.
TEST(RelayCrypto, MalformedInitsAreRefusedBeforeAnyMac) {
    Fixed f;
    auto good = f.init();
    struct Case {
        const char* name;
        std::function<void(std::vector<unsigned char>&)> change;
        InitFailure failure;
    };
    // Bytes 2 and 9 are the two ends of the counter. The nonce and MAC cases keep the layout
    // intact, so they get as far as the MAC and fail there.
    const Case cases[] = {
        {"57 bytes", [](auto& m) { m.pop_back(); }, InitFailure::Malformed},
        {"59 bytes", [](auto& m) { m.push_back(0); }, InitFailure::Malformed},
        {"version 2", [](auto& m) { m[0] = 2; }, InitFailure::Malformed},
        {"type 2", [](auto& m) { m[1] = 2; }, InitFailure::Malformed},
        {"counter byte 2", [](auto& m) { m[2] = 1; }, InitFailure::Malformed},
        {"counter byte 9", [](auto& m) { m[9] = 1; }, InitFailure::Malformed},
        {"nonce changed", [](auto& m) { m[10] ^= 1; }, InitFailure::BadMac},
        {"mac changed", [](auto& m) { m[57] ^= 0x80; }, InitFailure::BadMac},
    };
    for (const auto& c : cases) {
        // A copy for each case, so that the changes do not add up.
        auto init = good;
        c.change(init);
        auto r = respond(f.key, f.room, init, f.nd);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.failure) << c.name;
    }
    // The MAC covers the room id's 22 characters: the right key with another room fails.
    std::string other = f.room;
    // The last character goes from w (48, bits 110000) to x (49, bits 110001). That touches just
    // the four bits left over after 16 bytes, so a MAC over the decoded bytes could miss the
    // change; one over the characters cannot.
    other[21] = 'x';
    EXPECT_EQ(respond(f.key, other, good, f.nd).error(), InitFailure::BadMac);
    // The same init twice: two sessions with their own nonces and keys.
    auto again = respond(f.key, f.room, good, random_nonce()).value();
    auto first = f.accepted();
    EXPECT_NE(hex(again.accept), hex(first.accept));
    // Same line and same counter 0 in both sessions, so the difference comes from the keys.
    EXPECT_NE(hex(seal_line(again.keys, f.room, "x").value()), hex(seal_line(first.keys, f.room, "x").value()));
}

// The plaintext is a 4-byte length, the line and padding up to a multiple of 128. 124 + 4 fills
// 128 exactly, 125 + 4 = 129 needs 256, and 65,536 + 4 = 65,540 needs 513 blocks, which is 65,664.
TEST(RelayCrypto, PaddingIsTheSmallestMultipleOf128) {
    Fixed f;
    auto a = f.accepted();
    for (auto [length, plain] :
         std::vector<std::pair<std::size_t, std::size_t>>{{0, 128}, {124, 128}, {125, 256}, {65'536, 65'664}}) {
        auto frame = seal_line(a.keys, f.room, std::string(length, 'a')).value();
        EXPECT_EQ(frame.size(), header_size + plain + tag_size) << length;
    }
    // One byte more would still fit the same 65,664 after padding, so the limit is on the length
    // of the line and not on the padded size.
    EXPECT_FALSE(seal_line(a.keys, f.room, std::string(65'537, 'a')));
}

// Frames from the phone that break one rule each; every one is refused and none moves the counter.
TEST(RelayCrypto, FramesThatBreakARuleAreRefused) {
    Fixed f;
    const auto& v = Fixed::vectors();
    auto to_computer = hex(v["toComputer"].get<std::string>());
    // The key for the phone's direction lets the test play the phone and seal frames that a
    // correct phone would not send.
    AeadKey phone(std::span<const unsigned char, key_size>(to_computer.data(), key_size));
    struct Case {
        const char* name;
        std::vector<unsigned char> frame;
    };
    auto good = seal(phone, f.room, phone_to_computer, 0, "hello").value();
    // Takes the frame by value and returns the changed copy, so good stays usable for the other
    // cases and for the check at the end.
    auto flip = [](std::vector<unsigned char> frame, std::size_t at) {
        frame[at] ^= 1;
        return frame;
    };
    // The first two frames are sealed properly, so their tags are valid for the counter and
    // direction they were made with; what is wrong is that the receiver expects counter 0 from the
    // phone. The others are damaged after sealing.
    std::vector<Case> cases = {
        {"counter 1 first", seal(phone, f.room, phone_to_computer, 1, "hello").value()},
        {"wrong direction", seal(phone, f.room, computer_to_phone, 0, "hello").value()},
        {"version 2", flip(good, 0)},
        {"type 2", flip(good, 1)},
        {"tag", flip(good, good.size() - 1)},
        {"ciphertext", flip(good, 20)},
        {"25 bytes", std::vector<unsigned char>(good.begin(), good.begin() + 25)},
        {"66001 bytes",
         [&] {
             // Starts from the longest line allowed, then stretches the finished frame beyond any
             // length a real line produces.
             auto big = seal(phone, f.room, phone_to_computer, 0, std::string(65'536, 'a')).value();
             big.resize(66'001);
             return big;
         }()},
    };
    for (const auto& c : cases) {
        // A new session for each case: it expects counter 0, so a refusal cannot come from what an
        // earlier case left behind.
        auto a = f.accepted();
        EXPECT_FALSE(open_frame(a.keys, f.room, c.frame)) << c.name;
        EXPECT_EQ(a.keys.expected_receive, 0u) << c.name;
    }
    auto a = f.accepted();
    EXPECT_EQ(open_frame(a.keys, f.room, good).value(), "hello");
    // The first opening moved the expected counter to 1, so the same frame with counter 0 is now
    // refused.
    EXPECT_FALSE(open_frame(a.keys, f.room, good)) << "a repeated frame";
}

// Frames with a valid tag whose plaintext breaks the layout, sealed by the Node peer.
TEST(RelayCrypto, ValidTagButBadLayoutIsRefused) {
    if (!test::on_path("node"))
        GTEST_SKIP() << "node is the peer";
    Fixed f;
    // make(size, length, dirty) writes the length into the first four bytes, big-endian, and may
    // set one later byte. With length 5 the line ends at byte 8, so a 1 at byte 100 lies in the
    // padding. 200 bytes do not fit in 128, and 130 is not a multiple of 128. 384 is more padding
    // than needed but must still open, so the receiver checks for a multiple of 128 and not for
    // the smallest one.
    const std::string script = R"(
      import { sealRaw, fromB64url } from ')" +
                               k_dir + R"(relay_wire.mjs';
      const key = Buffer.from(process.argv[1], 'hex');
      const make = (size, length, dirty) => {
        const p = Buffer.alloc(size); p.writeUInt32BE(length, 0); if (dirty) p[dirty] = 1; return p;
      };
      const frames = {
        dirtyPadding: make(128, 5, 100),
        lengthBeyond: make(128, 200),
        notMultiple: make(130, 5),
        tooShort: Buffer.alloc(0),
        longerPaddingOk: make(384, 5),
        overLimit: make(65664 + 128, 65537),
      };
      for (const [name, plain] of Object.entries(frames))
        console.log(name, sealRaw(key, process.argv[2], 1, 0, plain).toString('hex'));
    )";
    // With -e there is no script path in process.argv, so the key is argv[1] and the room argv[2].
    auto out = test::run_tool(
        {"node", "--input-type=module", "-e", script, Fixed::vectors()["toComputer"].get<std::string>(), f.room});
    std::istringstream lines(out);
    std::string name, frame;
    int seen = 0;
    while (lines >> name >> frame) {
        ++seen;
        // The script seals all its frames with counter 0, so each needs a session that has
        // received nothing yet.
        auto a = f.accepted();
        auto opened = open_frame(a.keys, f.room, hex(frame));
        // The buffer was zero-filled, so the line that comes out is five zero bytes.
        if (name == "longerPaddingOk")
            EXPECT_EQ(opened.value_or("refused"), std::string(5, '\0')) << name;
        else
            EXPECT_FALSE(opened) << name;
    }
    // Without this count a script that printed nothing would pass, as the loop would not run.
    EXPECT_EQ(seen, 6);
}

TEST(RelayCrypto, CounterIsUsedUpAfterTheLastValue) {
    Fixed f;
    auto a = f.accepted();
    // Jumps straight to the end instead of sealing some four billion lines.
    a.keys.send_counter = last_counter;
    auto last = seal_line(a.keys, f.room, "x");
    ASSERT_TRUE(last);
    // Bytes 2 to 9 hold the counter, big-endian, so the last usable value is 0xffffffff.
    EXPECT_EQ(std::vector<unsigned char>(last->begin() + 2, last->begin() + 10),
              (std::vector<unsigned char>{0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}));
    // The session marks itself as used up instead of starting again at 0, so no counter serves
    // twice under one key.
    EXPECT_TRUE(a.keys.exhausted);
    EXPECT_FALSE(seal_line(a.keys, f.room, "x"));
    a.keys.expected_receive = last_counter + 1;
    auto phone = hex(Fixed::vectors()["toComputer"].get<std::string>());
    AeadKey key(std::span<const unsigned char, key_size>(phone.data(), key_size));
    // The lower function refuses the value by itself too, not just through the session's flag.
    EXPECT_FALSE(seal(key, f.room, phone_to_computer, last_counter + 1, "x"));
}

// A line-oriented child: one line out, one line back.
class LineChild {
public:
    explicit LineChild(std::vector<std::string> argv) : m_program(std::move(argv), {.piped = true}) {}
    void send(const std::string& line) {
        std::string data = line + "\n";
        std::size_t done = 0;
        // A pipe may take a part of the data at a time; the longest frames are over 80,000
        // characters in Base64, so one write is not enough to count on.
        while (done < data.size()) {
            ssize_t n = ::write(m_program.in(), data.data() + done, data.size() - done);
            ASSERT_GT(n, 0);
            done += static_cast<std::size_t>(n);
        }
    }
    // Gives "" when no line came within the minute. An empty answer then fails in the caller, as
    // it is no valid frame.
    std::string next() { return m_lines.next(std::chrono::seconds(60)).value_or(""); }

private:
    // Must stay declared before m_lines, which is initialised from this program's output.
    test::Program m_program;
    test::ChildLines m_lines{m_program.out()};
};

std::string b64(std::span<const unsigned char> bytes) {
    return net::base64url_encode({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}
// Written apart from the code under test, on OpenSSL's decoder, which wants the ordinary alphabet
// and a length that is a multiple of four.
std::vector<unsigned char> unb64(const std::string& text) {
    std::string std_form = text;
    for (char& c : std_form)
        c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (std_form.size() % 4)
        std_form += '=';
    std::vector<unsigned char> out(std_form.size() / 4 * 3);
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(std_form.data()),
                            static_cast<int>(std_form.size()));
    // EVP_DecodeBlock counts the padding as zero bytes. "AQ" becomes "AQ==", gives 3, and minus
    // two signs leaves the one real byte.
    out.resize(static_cast<std::size_t>(n) - std::count(std_form.begin(), std_form.end(), '='));
    return out;
}

TEST(RelayCrypto, ThousandRandomLinesCrossBothWaysWithTheNodePhone) {
    if (!test::on_path("node"))
        GTEST_SKIP() << "node is the peer";
    // A fixed seed, so a failing line number comes up again on the next run.
    std::mt19937_64 random(42);
    KeyBytes key{};
    for (auto& b : key)
        b = static_cast<unsigned char>(random());
    std::string room = "AbCdEfGhIjKlMnOpQrSt-_";
    LineChild phone({"node", k_dir + "relay_crypto_peer.mjs", "cross", room, b64(key)});
    // The phone speaks first: its init must be read and answered before it can open or seal a
    // line.
    auto init = unb64(phone.next());
    auto accepted = respond(key, room, init, random_nonce());
    ASSERT_TRUE(accepted);
    phone.send(b64(accepted->accept));
    std::uniform_int_distribution<std::size_t> any_length(0, 65'536), small(0, 300);
    for (int i = 0; i < 1000; ++i) {
        // The first two rounds are the longest line and the empty one. After that odd rounds stay
        // within 300 bytes and even ones take any length up to the limit.
        std::size_t length = i == 0 ? 65'536 : i == 1 ? 0 : i % 2 ? small(random) : any_length(random);
        std::string line(length, '\0');
        // Any byte may occur, newlines and zeros included; Base64 keeps them from breaking the
        // line protocol of the child.
        for (auto& c : line)
            c = static_cast<char>(random());
        auto frame = seal_line(accepted->keys, room, line);
        ASSERT_TRUE(frame) << i;
        phone.send(b64(*frame));
        // Waiting for the answer before the next line keeps the two processes in step, so neither
        // blocks on a full pipe while the other is writing.
        auto back = phone.next();
        ASSERT_NE(back, "ERR") << i;
        auto opened = open_frame(accepted->keys, room, unb64(back));
        ASSERT_TRUE(opened) << i << ": " << opened.error();
        // Both counters have moved on by one in each round, so a skipped or repeated frame would
        // fail here or in the next round.
        ASSERT_EQ(*opened, line) << i;
    }
}

}  // namespace
}  // namespace pimu::phone_link::relay_crypto
