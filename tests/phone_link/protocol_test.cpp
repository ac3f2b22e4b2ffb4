/*
 * Checks the rules that a phone's bytes and connection must pass on the way in: cutting a stream
 * into lines, judging the hello, granting capabilities, parsing picks and diff requests, filtering
 * the peer address and limiting open connections. Several tests are tables of input and expected
 * result, run straight against the server functions without a socket. The admission tests keep
 * tickets alive instead, because a connection counts for as long as its ticket exists. One test
 * destroys an io_context with coroutines still inside it, and the last feeds mutated seeds to the
 * line reader and the hello.
 */
#include "phone_link/protocol.hpp"

#include <gtest/gtest.h>

#include <random>

#include "phone_link/admission.hpp"
#include "phone_link/line_fuzz.hpp"
#include "phone_link/outbound.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <nlohmann/json.hpp>

namespace pimu::phone_link {
namespace {

using server::LineSplitter;
using server::LineStatus;
namespace ip = boost::asio::ip;

struct Split {
    std::vector<std::string> lines;
    // The status that stopped the reading. When no line came out, this alone tells a line still
    // arriving from one that is too long.
    LineStatus last;
};
Split split(const std::string& bytes, bool ended) {
    LineSplitter s;
    s.feed(bytes);
    Split out;
    std::string line;
    // The status is stored before it is compared, so the one that ends the loop is kept for the
    // caller. The end flag goes with each call, as if the stream had closed right after these
    // bytes.
    while ((out.last = s.next(line, ended)) == LineStatus::Line)
        out.lines.push_back(line);
    return out;
}

TEST(PhoneLines, LimitsAndLineEnds) {
    std::string max(65'536, 'a');
    struct Case {
        std::string name, bytes;
        bool ended;
        std::size_t lines;
        LineStatus last;
    };
    // Exactly 65,536 bytes without a line end may still become a valid line, so the answer is
    // NeedMore; with three more bytes they cannot, and it is TooLong before any line end is seen.
    // Once the stream has ended, an unfinished "cd" is not handed out as a line, but an overlong
    // tail still reports TooLong rather than End.
    for (const auto& c : std::vector<Case>{
             {"crlf and empty lines", "\r\n\nab\r\ncd\n", false, 2, LineStatus::NeedMore},
             {"longest line with crlf", max + "\r\n", false, 1, LineStatus::NeedMore},
             {"one byte over", max + "a\n", false, 0, LineStatus::TooLong},
             {"no line end within the scan", max + "abc", false, 0, LineStatus::TooLong},
             {"unfinished tail at the end", "ab\ncd", true, 1, LineStatus::End},
             {"unfinished long tail", max + "a", true, 0, LineStatus::TooLong},
             {"still coming", max, false, 0, LineStatus::NeedMore},
         }) {
        auto got = split(c.bytes, c.ended);
        EXPECT_EQ(got.lines.size(), c.lines) << c.name;
        EXPECT_EQ(got.last, c.last) << c.name;
    }
    // 65,538 bytes go in and 65,536 come back: CR and LF are neither part of the line nor counted
    // against its limit.
    EXPECT_EQ(split(max + "\r\n", false).lines[0].size(), 65'536U);
}

TEST(PhoneHello, TokenVersionAndType) {
    const std::string token = "abcdefghijklmnop";
    struct Case {
        std::string line;
        bool is_hello, correct;
    };
    // The type alone makes a line a hello; being correct also takes the exact token and the
    // integer 1 as version. So a wrong token still gives is_hello, while 1.0 and "1" fail as
    // versions although they look equal. The 15-character token is a prefix of the real one and
    // must not pass.
    for (const auto& c : std::vector<Case>{
             {R"({"type":"hello","token":"abcdefghijklmnop","v":1,"caps":[]})", true, true},
             {R"({"type":"hello","token":"abcdefghijklmnop","v":1.0})", true, false},
             {R"({"type":"hello","token":"abcdefghijklmnop","v":"1"})", true, false},
             {R"({"type":"hello","token":"abcdefghijklmnoq","v":1})", true, false},
             {R"({"type":"hello","token":"abcdefghijklmno","v":1})", true, false},
             {R"({"type":"hello","token":5,"v":1})", true, false},
             {R"({"type":"hello","v":1})", true, false},
             {R"({"type":"ping"})", false, false},
             {R"([1,2])", false, false},
             {"not json", false, false},
         }) {
        auto hello = server::check_hello(c.line, token);
        EXPECT_EQ(hello.is_hello, c.is_hello) << c.line;
        EXPECT_EQ(hello.correct, c.correct) << c.line;
    }
}

TEST(PhoneHello, CapabilitiesAreGrantedInTheFixedOrder) {
    server::SettingsView on{[] { return true; },  [] { return true; },
                            [] { return true; },  [] { return true; },
                            [] { return false; }, [] { return std::vector<std::string>{"integration_github"}; }};
    // The request is out of order, names "usage" twice and holds a number. The grant drops the
    // repeat and the number, and "relay" is not granted under these settings.
    auto hello = json::parse(R"({"caps":["usage","chat","usage",5,"relay","prefs","services"]})").value();
    auto granted = server::grant_caps(hello, on, true);
    EXPECT_EQ(granted.names(), (std::vector<std::string>{"chat", "prefs", "usage", "services"}));
    EXPECT_EQ(server::welcome_message("Desk", granted),
              R"({"type":"welcome","v":1,"desktop":"Desk","os":"macos","caps":["chat","prefs","usage","services"]})");
    // With nothing granted, the welcome leaves the "caps" key out instead of sending an empty
    // list.
    auto none = server::grant_caps(json::parse(R"({"type":"hello"})").value(), on, true);
    EXPECT_EQ(server::welcome_message("Desk", none), R"({"type":"welcome","v":1,"desktop":"Desk","os":"macos"})");
    bool asked = false;
    server::SettingsView spy{[&] { return asked = true; }, {}, {}, {}, {}, {}};
    (void)server::grant_caps(json::parse(R"({"caps":["prefs"]})").value(), spy, false);
    EXPECT_FALSE(asked);  // the settings are asked only for what the phone listed
}

TEST(PhoneHello, PicksAndDiffRequests) {
    auto picks = [](const char* text) { return server::parse_picks(json::parse(text).value()).has_value(); };
    // One to four lists pass, and a list may be empty, but there must be at least one list. Nine
    // labels in one list are too many, and a single label that is not a string spoils the whole
    // request.
    EXPECT_TRUE(picks(R"([[]])"));
    EXPECT_TRUE(picks(R"([["a","b"],[],[],["c"]])"));
    EXPECT_FALSE(picks(R"([])"));
    EXPECT_FALSE(picks(R"([[],[],[],[],[]])"));
    EXPECT_FALSE(picks(R"([["1","2","3","4","5","6","7","8","9"]])"));
    EXPECT_FALSE(picks(R"([["a",1]])"));
    auto diff = [](const std::string& text) { return server::parse_diff_request(json::parse(text).value()); };
    // A pillId has 1 to 64 characters, tried here at 64, 65 and 0. The fileId must be a
    // non-negative JSON integer, so 2.0 is refused although its value is whole.
    EXPECT_EQ(diff(R"({"pillId":")" + std::string(64, 'p') + R"(","fileId":0})")->fileId, 0U);
    EXPECT_FALSE(diff(R"({"pillId":")" + std::string(65, 'p') + R"(","fileId":0})"));
    EXPECT_FALSE(diff(R"({"pillId":"p","fileId":-1})"));
    EXPECT_FALSE(diff(R"({"pillId":"p","fileId":2.0})"));
    EXPECT_FALSE(diff(R"({"pillId":"","fileId":2})"));
}

TEST(PhonePeerFilter, PrivateLoopbackAndLinkLocalOnly) {
    const std::map<std::string, bool> cases{
        {"10.1.2.3", true},
        {"127.0.0.1", true},
        {"172.16.0.1", true},
        {"172.31.255.255", true},
        {"172.32.0.1", false},
        {"192.168.1.20", true},
        {"169.254.3.4", true},
        {"8.8.8.8", false},
        {"100.64.0.1", false},
        {"0.0.0.0", false},
        {"::1", true},
        {"fc00::1", true},
        {"fdff::1", true},
        {"fe80::1", true},
        {"febf::1", true},
        {"fec0::1", false},
        {"::", false},
        {"2001:db8::1", false},
        {"::ffff:192.168.1.20", true},
        {"::ffff:8.8.8.8", false},
        {"::192.168.1.20", false},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(server::is_private_peer(ip::make_address(text)), expected) << text;
}

TEST(PhoneAdmission, LimitsPerAddressUnknownAndOpen) {
    auto gate = std::make_shared<admission::Admission>();
    auto a = ip::make_address("192.168.1.20");
    // The mapped form counts as the same address as the plain one, so it cannot be used to get a
    // second allowance.
    auto t1 = gate->admit(a), t2 = gate->admit(ip::make_address("::ffff:192.168.1.20"));
    ASSERT_TRUE(t1 && t2);
    EXPECT_EQ(t2->address(), a);
    EXPECT_FALSE(gate->admit(a));  // two waiting from one address
    t1->mark_authenticated();
    t1->mark_authenticated();  // idempotent
    EXPECT_EQ(gate->waiting(a), 1U);
    // This ticket fills the second waiting place of the address again, but it is not counted among
    // the unknown, since the address has authenticated once.
    auto t3 = gate->admit(a);  // known now, one waiting
    ASSERT_TRUE(t3);

    std::vector<std::unique_ptr<admission::Ticket>> unknown;
    for (int i = 0; i < 4; ++i)
        unknown.push_back(gate->admit(ip::make_address("10.0.0." + std::to_string(i + 1))));
    // t2 is still an unknown waiting one: the fourth stranger is one too many.
    EXPECT_TRUE(unknown[2]);
    EXPECT_FALSE(unknown[3]);
    EXPECT_EQ(gate->counts().waiting_unknown, 4U);
    // Open are t1, t2, t3 and three strangers; the refused fourth takes no place.
    EXPECT_EQ(gate->counts().open, 6U);
    t2.reset();
    t3.reset();
    unknown.clear();
    // Destroying a ticket gives its place back. Only t1 is left, and being authenticated it is not
    // waiting.
    EXPECT_EQ(gate->counts().open, 1U);
    EXPECT_EQ(gate->counts().waiting_unknown, 0U);
    EXPECT_EQ(gate->waiting(a), 0U);
}

TEST(PhoneAdmission, TimeOutsNinthConnectionAndKnownList) {
    auto gate = std::make_shared<admission::Admission>();
    std::vector<std::unique_ptr<admission::Ticket>> open;
    for (int i = 0; i < 8; ++i) {
        auto t = gate->admit(ip::make_address("10.0.1." + std::to_string(i + 1)));
        ASSERT_TRUE(t) << i;
        t->mark_authenticated();
        open.push_back(std::move(t));
    }
    EXPECT_FALSE(gate->admit(ip::make_address("10.0.1.1")));  // eight open, even all paired
    open.resize(5);
    // Five stay open after the resize, so this is the sixth and gets the long wait. Its ticket is
    // a temporary and frees the place at the end of the statement. The next line keeps a sixth,
    // which makes the one after it the seventh, with only 3 seconds.
    EXPECT_EQ(gate->admit(ip::make_address("10.0.1.1"))->hello_timeout(), std::chrono::seconds(10));
    open.push_back(gate->admit(ip::make_address("10.0.1.2")));
    EXPECT_EQ(gate->admit(ip::make_address("10.0.1.3"))->hello_timeout(), std::chrono::seconds(3));

    auto counts = gate->counts();
    ASSERT_EQ(counts.known.size(), 8U);
    EXPECT_EQ(counts.known.front(), ip::make_address("10.0.1.8"));
    auto ninth = gate->admit(ip::make_address("10.0.2.1"));
    ninth->mark_authenticated();
    counts = gate->counts();
    EXPECT_EQ(counts.known.front(), ip::make_address("10.0.2.1"));
    EXPECT_EQ(std::count(counts.known.begin(), counts.known.end(), ip::make_address("10.0.1.1")), 0);

    auto fresh = std::make_shared<admission::Admission>();
    auto s1 = fresh->admit(ip::make_address("10.9.0.1")), s2 = fresh->admit(ip::make_address("10.9.0.2"));
    // Only three are open here, yet the wait is short: two strangers already waiting are enough
    // for that.
    EXPECT_EQ(fresh->admit(ip::make_address("10.9.0.3"))->hello_timeout(), std::chrono::seconds(3));
}

// The program can end with a phone connected: the io_context is destroyed with the writer waiting
// for its next line and a reader's frame, which holds a sender, still queued. The channel drops the
// writer's wait first; the sender let go afterwards must not wake a waiter that is gone.
TEST(PhoneOutbound, AnEndingIoContextDestroysWaitersBeforeTheirSenders) {
    namespace asio = boost::asio;
    for (int round = 0; round < 2; ++round) {
        asio::io_context io;
        auto queue = std::make_shared<server::Queue>(io.get_executor());
        bool popped = true;
        // The queue and the result come in as parameters, which a coroutine keeps in its own
        // frame; captures would live in the lambda object instead.
        auto consumer = [](std::shared_ptr<server::Queue> q, bool& result) -> asio::awaitable<void> {
            server::Outbound out;
            result = co_await q->pop(out);
        };
        server::Sender sender(queue);
        asio::co_spawn(io, consumer(queue, popped), asio::detached);
        io.poll();  // the consumer now waits on the empty queue
        // Still true means that pop has not returned, so the consumer really is suspended.
        ASSERT_TRUE(popped);
        if (round == 1) {
            // For contrast, the ordinary end: the last sender gone closes the queue for its consumer.
            { server::Sender last = std::move(sender); }
            io.poll();
            EXPECT_FALSE(popped);
            continue;
        }
        auto holder = [](server::Sender) -> asio::awaitable<void> { co_return; };
        asio::co_spawn(io, holder(std::move(sender)), asio::detached);  // queued, never run
        // From here the consumer's frame keeps the queue alive. The io_context was declared first,
        // so it is destroyed last in the round, with both coroutines inside.
        queue.reset();
    }
}

}  // namespace
}  // namespace pimu::phone_link

// A bounded fuzz run over the line reader and the hello: seeds, then random mutations of them
// (the generator's seed is fixed, so a finding repeats).
namespace pimu::phone_link {
namespace {

TEST(PhoneLineFuzz, ReaderAndHelloSurviveMutatedInput) {
    // The third seed is longer than a line may be and deeply nested; the fourth has bytes that are
    // not valid UTF-8.
    std::vector<std::string> seeds{
        "\x07{\"type\":\"hello\",\"token\":\"abcdefghijklmnop\",\"v\":1,\"caps\":[\"chat\",\"prefs\"]}\r\n",
        "\x01{\"type\":\"answer\",\"fingerprint\":\"f\",\"picks\":[[\"a\"],[]]}\n{\"type\":\"getDiff\",\"pillId\":"
        "\"p\","
        "\"fileId\":3}\n",
        std::string("\x40") + std::string(65'540, '[') + "\n",
        "\x02\xff\xfe{\"type\":\"hello\",\"v\":1.0}\n\n\r\n",
    };
    std::mt19937 random(12345);
    for (int round = 0; round < 3000; ++round) {
        std::string input = seeds[round % seeds.size()];
        int edits = 1 + static_cast<int>(random() % 8);
        // An erase can empty the input, and taking a remainder by a size of zero would be
        // undefined.
        for (int e = 0; e < edits && !input.empty(); ++e) {
            std::size_t at = random() % input.size();
            switch (random() % 4) {
                case 0:
                    input[at] = static_cast<char>(random());
                    break;
                case 1:
                    // The literal has nine characters, so the index never reaches its terminating
                    // zero.
                    input.insert(at, 1, "\n\r{}[]\":,"[random() % 9]);
                    break;
                case 2:
                    input.erase(at, 1 + random() % 16);
                    break;
                default:
                    // Repeats up to 63 bytes in place. substr returns a copy, so the insertion
                    // does not read from the string it is changing.
                    input.insert(at, input.substr(at, random() % 64));
            }
        }
        fuzz::one_input(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    }
}

}  // namespace
}  // namespace pimu::phone_link
