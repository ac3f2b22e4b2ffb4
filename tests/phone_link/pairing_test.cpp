// The pairing link, its QR code read back by a real scanner (zbarimg on the rendered picture), and
// the two pairing commands' work on a running link in a network namespace of the test's own.
#include "phone_link/pairing.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "core/runtime.hpp"
#include "phone_link/link.hpp"
#include "phone_link/relay_settings.hpp"
#include "phone_link/secret_map.hpp"
#include "support/loopback_net.hpp"
#include "support/program.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace pimu::phone_link {
namespace {

const std::string k_fp(64, 'a');
// At six bits a character, 43 characters carry 258 bits, two more than 32 bytes need. In base64, Q
// stands for 16 (binary 010000), so those two spare low bits are zero and the text is a
// well-formed key.
const std::string k_access = std::string(42, 'A') + "Q";  // 43 characters, 32 bytes

// The value of one "&key=" piece of a link, "" when absent.
std::string piece(const std::string& link, const std::string& key) {
    // The ampersand and equals sign are part of the search, so "key" cannot match inside a longer
    // name or a value. The link's first piece follows a question mark and is therefore not found
    // this way.
    auto at = link.find("&" + key + "=");
    if (at == std::string::npos)
        return "";
    // Skips the name and the two signs around it, leaving the position at the first character of
    // the value.
    at += key.size() + 2;
    // For the last piece the second find gives npos; the count is then far too large and substr
    // stops at the end of the link.
    return link.substr(at, link.find('&', at) - at);
}

TEST(Pairing, LinkEncodesNameAndHostAsThePhoneDecodesThem) {
    struct Case {
        std::string host, name, link;
    };
    // Names are escaped byte by byte, so the two UTF-8 bytes of the e with dots become %C3%AB. A
    // slash is escaped while a colon and ~ _ - . stay as they are, and an IPv6 host goes in
    // without brackets.
    const Case cases[] = {
        {"192.168.1.20", "Zo\xc3\xab's Mac mini",
         "nimbar://pair?v=1&host=192.168.1.20&port=47821&fp=" + k_fp + "&token=tok&name=Zo%C3%AB%27s%20Mac%20mini"},
        {"fe80::1", "a/b:c~d_e-f.g",
         "nimbar://pair?v=1&host=fe80::1&port=47821&fp=" + k_fp + "&token=tok&name=a%2Fb:c~d_e-f.g"},
        {"10.0.0.2", "&=?#+%",
         "nimbar://pair?v=1&host=10.0.0.2&port=47821&fp=" + k_fp + "&token=tok&name=%26%3D%3F%23%2B%25"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pairing_link(c.host, 47821, k_fp, "tok", c.name), c.link) << c.name;
}

// Two conditions are told apart here. The room and its key are made as soon as the relay is on and
// an access key is stored, while the link names the relay only if its address is valid too. The
// last case has the first without the second.
TEST(Pairing, RelayPiecesOnlyWithAValidAddressAndAnAccessKey) {
    struct Case {
        const char* what;
        bool relay_on;
        std::string url;
        bool access_stored;
        std::string relay_piece;           // "" when the link carries no relay
        std::optional<std::string> relay;  // the answer's "relay"
        bool room_made;
    };
    const Case cases[] = {
        {"relay off", false, "wss://relay.example.org:8443", true, "", std::nullopt, false},
        {"port kept, slashes encoded", true, "wss://relay.example.org:8443/", true, "wss:%2F%2Frelay.example.org:8443",
         "wss://relay.example.org:8443", true},
        {"default port dropped", true, "wss://relay.example.org:443", true, "wss:%2F%2Frelay.example.org",
         "wss://relay.example.org", true},
        {"no access key: no room either", true, "wss://relay.example.org", false, "", std::nullopt, false},
        {"invalid address: room made all the same", true, "http://relay.example.org", true, "", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::SecretMap secrets;
        // Leaving the entry out altogether, rather than storing an empty one, is how a case says
        // that no access key exists.
        if (c.access_stored)
            secrets.values[std::string(access_secret)] = k_access;
        PairingInputs in{"192.168.1.20", 47821, k_fp, "tok", "Desk", c.relay_on, c.url};
        auto payload = pairing_payload(in, secrets.store());
        ASSERT_TRUE(payload) << payload.error();
        EXPECT_EQ(payload->relay, c.relay);
        EXPECT_EQ(piece(payload->link, "relay"), c.relay_piece);
        // Looks in the store rather than the link, because a room can be made and kept while the
        // link says nothing of it.
        EXPECT_EQ(secrets.values.contains(std::string(room_secret)), c.room_made);
        EXPECT_EQ(secrets.values.contains(std::string(room_key_secret)), c.room_made);
        auto base = pairing_link("192.168.1.20", 47821, k_fp, "tok", "Desk");
        // Without a relay the link must equal the plain one exactly, so not even an empty relay,
        // room, key or access piece may be added.
        if (c.relay_piece.empty()) {
            EXPECT_EQ(payload->link, base);
            continue;
        }
        // Fixes the order of the added pieces as well as their values. Room and key are read from
        // the store, which shows that the link hands out what was kept.
        EXPECT_EQ(payload->link, base + "&relay=" + c.relay_piece +
                                     "&room=" + secrets.values[std::string(room_secret)] +
                                     "&key=" + secrets.values[std::string(room_key_secret)] + "&access=" + k_access);
        // At six bits a character, 22 characters are enough for 16 bytes and 43 for 32.
        EXPECT_EQ(piece(payload->link, "room").size(), 22u);
        EXPECT_EQ(piece(payload->link, "key").size(), 43u);
        auto answer = pairing_answer(*payload);
        EXPECT_EQ(answer["relay"], *c.relay);
    }
}

TEST(Pairing, AnswerKeysInOrder) {
    // Comparing the dumped text makes the order of the keys part of the check. An absent relay
    // must appear as null, not be left out.
    PairingPayload p{"nimbar://x", "<svg/>", "10.0.0.2", 47821, "Desk", std::nullopt};
    EXPECT_EQ(pairing_answer(p).dump(),
              R"({"link":"nimbar://x","qrSvg":"<svg/>","host":"10.0.0.2","port":47821,"name":"Desk","relay":null})");
}

// The picture's side W and module size s, checked against the geometry the phone's scanner expects.
void check_geometry(const std::string& svg) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(svg, m, std::regex(R"re(width="(\d+)" height="(\d+)" viewBox="0 0 (\d+) (\d+)")re")));
    // Taken out now because the same match object is filled again below, where its first group
    // becomes a coordinate.
    int w = std::stoi(m[1]);
    EXPECT_EQ(m[2], m[1]);
    EXPECT_EQ(m[3], m[1]);
    // Matches the first square of the path: move to x and y, right by h, down by v, then back to
    // the start. Its width is the size of one module, and h must equal v.
    ASSERT_TRUE(std::regex_search(svg, m, std::regex(R"re(d="M(\d+) (\d+)h(\d+)v(\d+)H(\d+)V(\d+))re")));
    int s = std::stoi(m[3]);
    EXPECT_EQ(m[4], m[3]);
    EXPECT_EQ(std::stoi(m[1]) % s, 0);
    ASSERT_EQ(w % s, 0);
    int side = w / s;  // modules plus the quiet zone
    // The module size is 220 divided by the side, rounded up. With a side of 61 modules this is
    // (220 + 60) / 61 = 4, giving a picture 244 wide, the smallest whole multiple that reaches
    // 220.
    EXPECT_EQ(s, std::max(1, (220 + side - 1) / side));
    EXPECT_GE(w, 220);
    EXPECT_GE(std::stoi(m[1]), 4 * s);  // nothing dark in the quiet zone
    EXPECT_GE(std::stoi(m[2]), 4 * s);
    EXPECT_TRUE(svg.starts_with("<?xml version=\"1.0\" standalone=\"yes\"?>"));
}

TEST(Pairing, QrCodeReadsBackAsTheLink) {
    if (!test::on_path("zbarimg") || !test::on_path("rsvg-convert"))
        GTEST_SKIP() << "rsvg-convert draws the code and zbarimg reads it";
    test::TempHome home;
    auto base = pairing_link("fe80::1", 47821, k_fp, std::string(43, 't'), "Zo\xc3\xab's Mac");
    std::string long_link = base + "&relay=" + url_encode("wss://relay.example.org:8443") +
                            "&room=" + std::string(22, 'r') + "&key=" + std::string(43, 'k') + "&access=" + k_access;
    // The five characters of "&pad=" are taken off too, so the long link comes to exactly 1000
    // characters.
    long_link += "&pad=" + std::string(1000 - long_link.size() - 5, 'x');
    int last_module = 0;
    // The short link has to come first, since the second pass compares its module size with that
    // of the first.
    for (const auto& link : {base, long_link}) {
        SCOPED_TRACE(link.size());
        auto svg = qr_svg(link);
        ASSERT_TRUE(svg) << svg.error();
        check_geometry(*svg);
        auto svg_path = home.path() / "code.svg", png_path = home.path() / "code.png";
        test::write_text(svg_path, *svg);
        int status = -1;
        test::run_tool({"rsvg-convert", "-o", png_path.string(), svg_path.string()}, &status);
        ASSERT_EQ(status, 0);
        // The raw option leaves out the symbol type in front of the data, and the binary one asks
        // for the bytes unconverted. A closing newline is removed below only if there is one.
        auto read = test::run_tool({"zbarimg", "--quiet", "--raw", "-Sbinary", png_path.string()}, &status);
        EXPECT_EQ(status, 0);
        if (!read.empty() && read.back() == '\n')
            read.pop_back();
        EXPECT_EQ(read, link);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(*svg, m, std::regex(R"re(h(\d+)v)re")));
        if (last_module) {
            EXPECT_LT(std::stoi(m[1]), last_module);  // a bigger symbol gets smaller modules
        }
        last_module = std::stoi(m[1]);
    }
    // The largest QR symbol holds 2953 bytes, so 8000 must come back as an error and not as a
    // cut-off code.
    EXPECT_EQ(qr_svg(std::string(8000, 'x')).error(), "the pairing link does not fit in a QR code");
}

// Runs a real PhoneLink on its own runtime inside a separate network namespace, with secrets held
// in memory, so a test can change the network without touching the machine's.
class PairingLive : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::enter_loopback_only_network())
            GTEST_SKIP() << "no network namespace of our own here";
        // Created after the namespace is entered, because on Linux a new thread starts in the
        // namespace of the thread that made it.
        runtime = std::make_unique<runtime::Runtime>(2, 1);
        options.names.env = [](const char* name) -> const char* {
            return std::string_view(name) == "COMPUTERNAME" ? "Desk \xc3\xa9" : nullptr;
        };
        options.port = 0;
        // Reads the fixture's relay member at each call, so the link sees whatever the member
        // holds then.
        options.relay_settings = [this] { return relay; };
        server::SettingsView off{[] { return false; }, [] { return false; }, [] { return false; },
                                 [] { return false; }, [] { return false; }, [] { return std::vector<std::string>{}; }};
        link = std::make_unique<PhoneLink>(runtime->io(), secrets.store(), std::make_shared<hub::Hub>(), off, options);
    }
    void TearDown() override {
        // The link goes first because it was built on the runtime's io context. The runtime is
        // null when SetUp skipped the test.
        link.reset();
        if (runtime)
            runtime->shutdown();
    }
    // A network of the namespace's own: a dummy interface with a default route through it.
    static bool local_network() {
        // The interface must be up before a default route through it is accepted. The && chain
        // stops at the first failure, which makes the whole command return non-zero.
        return std::system(
                   "ip link add pair0 type veth peer name pair1 && ip addr add 10.77.0.5/24 dev pair0 && "
                   "ip link set pair0 up && ip route add default dev pair0") == 0;
    }

    test::SecretMap secrets;
    LinkOptions options;
    std::pair<bool, std::string> relay{true, "wss://127.0.0.1:9"};
    std::unique_ptr<runtime::Runtime> runtime;
    std::unique_ptr<PhoneLink> link;
};

// Both commands need a started link. Once it runs, the payload still fails here, as a phone could
// not reach a loopback address.
TEST_F(PairingLive, OffAndWithoutANetworkTheCommandsSayWhy) {
    EXPECT_EQ(pairing_payload(*link).error(), "the phone link is off");
    EXPECT_EQ(new_pairing(*link).error(), "the phone link is off");
    ASSERT_TRUE(link->start());
    EXPECT_EQ(pairing_payload(*link).error(), "no local network address found");  // loopback alone
}

TEST_F(PairingLive, SameLinkTwiceThenANewPairingKeepsOnlyTheFingerprintAndAccess) {
    if (!local_network())
        GTEST_SKIP() << "no veth pair here";
    // With the relay on by default in the fixture, this key is what brings the relay, room, key
    // and access pieces into the links compared below.
    secrets.values[std::string(access_secret)] = k_access;
    ASSERT_TRUE(link->start());
    auto first = pairing_payload(*link);
    ASSERT_TRUE(first) << first.error();
    auto second = pairing_payload(*link);
    ASSERT_TRUE(second);
    // Asking again must not make a new token or room, or a code already on show would stop
    // matching.
    EXPECT_EQ(second->link, first->link);
    EXPECT_EQ(second->qrSvg, first->qrSvg);
    EXPECT_EQ(first->host, "10.77.0.5");
    EXPECT_EQ(first->name, "Desk \xc3\xa9");
    EXPECT_EQ(piece(first->link, "name"), "Desk%20%C3%A9");
    EXPECT_EQ(piece(first->link, "port"), std::to_string(first->port));
    EXPECT_EQ(piece(first->link, "token"), secrets.values["phone-link-token"]);
    EXPECT_EQ(first->relay, "wss://127.0.0.1:9");

    auto renewed = new_pairing(*link);
    ASSERT_TRUE(renewed) << renewed.error();
    EXPECT_EQ(piece(renewed->link, "token"), secrets.values["phone-link-token"]);
    // An absent piece reads as "", so a piece missing from both links would be equal and fail
    // here.
    for (const char* changed : {"token", "room", "key"})
        EXPECT_NE(piece(renewed->link, changed), piece(first->link, changed)) << changed;
    for (const char* kept : {"fp", "access", "host", "port", "name", "relay"})
        EXPECT_EQ(piece(renewed->link, kept), piece(first->link, kept)) << kept;
    EXPECT_EQ(piece(renewed->link, "fp"), *link->fingerprint());
    // The renewed values were stored: a plain request afterwards gives the new link, not the first
    // one.
    EXPECT_EQ(pairing_payload(*link)->link, renewed->link);
}

}  // namespace
}  // namespace pimu::phone_link
