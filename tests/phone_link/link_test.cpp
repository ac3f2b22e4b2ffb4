// The phone link on loopback with real peers: openssl s_client, a Node phone and a Python phone.
// Each test runs in a network namespace of its own, so the fixed port never meets another test's.
#include "phone_link/link.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "phone_link/node_phone.hpp"
#include "phone_link/secret_map.hpp"
#include "support/loopback_net.hpp"
#include "support/program.hpp"
#include "support/temp_home.hpp"
#include "support/tree_paths.hpp"
#include "support/wait.hpp"

namespace pimu::phone_link {
namespace {

using namespace std::chrono_literals;
// Only the Python phone's script is looked up here.
const std::string k_dir = std::string(pimu::test::source_dir()) + "/tests/phone_link/";
// Upper bound for every wait in these tests. It is also the poll() time-out of the silent peer
// test, there as 60'000 ms.
constexpr auto k_limit = 60s;

// Gives each test a link that is built but not started, on a runtime, hub and secret store of its
// own. Tests drive it from both ends: they publish on the hub or edit the secrets on one side, and
// read what a real phone process receives on the other. A test that needs other options changes
// them and calls remake() before start().
class PhoneLinkLive : public ::testing::Test {
protected:
    // A skip returns from here early and leaves runtime and link null, which TearDown has to cope
    // with.
    void SetUp() override {
        // This comes before the runtime is made, because on Linux a new thread inherits the
        // network namespace of the thread that creates it.
        if (!test::enter_loopback_only_network())
            GTEST_SKIP() << "no network namespace of our own here";
        if (!test::on_path("openssl") || !test::on_path("node") || !test::on_path("python3"))
            GTEST_SKIP() << "openssl, node and python3 are the peers";
        runtime = std::make_unique<runtime::Runtime>(2, 1);
        hub = std::make_shared<hub::Hub>();
        // Only COMPUTERNAME is answered, so the name is the same on every machine. The two bytes
        // after "Desk " are é in UTF-8, which carries a non-ASCII name through the status, the
        // welcome and the announcement.
        options.names.env = [](const char* name) -> const char* {
            return std::string_view(name) == "COMPUTERNAME" ? "Desk \xc3\xa9" : nullptr;
        };
        // The callbacks are matched by position, so their order here must follow the fields of
        // SettingsView.
        settings = {[] { return true; }, [] { return true; },  [] { return false; },
                    [] { return true; }, [] { return false; }, [] { return std::vector<std::string>{}; }};
        // The phones' model: streams its answer in two steps and ends with a longer text.
        auto backend = std::make_shared<chat_backend::ChatBackend>();
        // The chat test has to name this id, local/echo, in its chatSend.
        backend->models = [] { return chat_backend::Status{{{"local/echo", "local", "Echo"}}, true}; };
        // Each report carries the whole answer so far, not just the new piece. For "bonjour" they
        // are "You said" and "You said: bonjour", and the returned text adds the final full stop.
        backend->send = [](const std::string&, const std::string& text, const std::function<void(std::string)>& report,
                           const std::atomic<bool>&) -> std::expected<std::string, chat_backend::ErrorKind> {
            report("You said");
            report("You said: " + text);
            return "You said: " + text + ".";
        };
        // The lambda holds a plain pointer to the runtime, so the chat may hand out work only
        // while the runtime lives.
        options.chat = std::make_shared<chat::PhoneChat>(
            backend, runtime->io().get_executor(),
            [rt = runtime.get()](std::function<void()> fn) { rt->spawn_blocking(std::move(fn)); });
        // The hub and the secrets are shared with the test: what it publishes reaches the phones,
        // and what the link stores can be read back from secrets.values.
        link = std::make_unique<PhoneLink>(runtime->io(), secrets.store(), hub, settings, options);
    }
    // The link again, made with these options.
    void remake(const LinkOptions& with) {
        // The old link goes first, so two links never exist side by side and compete for the fixed
        // port.
        link.reset();
        link = std::make_unique<PhoneLink>(runtime->io(), secrets.store(), hub, settings, with);
    }
    // The link runs on the runtime's io context and so must be gone before the shutdown. After a
    // skipped SetUp both pointers are null: resetting an empty link does nothing, and the runtime
    // is checked.
    void TearDown() override {
        link.reset();
        if (runtime)
            runtime->shutdown();
    }
    // Read from the store at each call, so after a new pairing token this gives the new one. A
    // test that needs the old token must copy it beforehand.
    std::string token() { return secrets.values["phone-link-token"]; }
    // The caps text is pasted in as it is and must already be a JSON array, such as ["chat"]. The
    // default asks for no capability.
    std::string hello(const std::string& caps = "[]") {
        return R"({"type":"hello","token":")" + token() + R"(","v":1,"caps":)" + caps + "}";
    }

    test::TempHome home;
    test::SecretMap secrets;
    server::SettingsView settings;
    LinkOptions options;
    std::unique_ptr<runtime::Runtime> runtime;
    std::shared_ptr<hub::Hub> hub;
    // Declared last and so destroyed first, before the hub, runtime and secrets it was built with.
    std::unique_ptr<PhoneLink> link;
};

// Makes one handshake and returns what openssl printed, with its exit code in status. The empty
// stdin ends the session right after the handshake, so the call does not hang. Security level 0
// lets the client itself offer old protocol versions; without it a failing TLS 1.1 attempt could
// be the client's own refusal and say nothing about the link.
std::string s_client(std::uint16_t port, const std::string& version, int* status) {
    return test::run_tool({"sh", "-c",
                           "openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " " + version +
                               " -cipher DEFAULT@SECLEVEL=0 </dev/null 2>/dev/null"},
                          status);
}

// Compares the identity from three sides: the certificate seen on the wire, the fingerprint the
// link reports and the certificate kept in the secrets.
TEST_F(PhoneLinkLive, StartsOnItsPortAndSpeaksTlsTwelveAndThirteenOnly) {
    ASSERT_TRUE(link->start());
    auto status = status_answer(link->status(true));
    EXPECT_EQ(
        json::dump(status),
        R"({"enabled":true,"running":true,"port":47821,"host":"","name":"Desk é","clients":0,"error":null,"relayState":"off"})");

    int code = -1;
    EXPECT_NE(s_client(47821, "-tls1_2", &code).find("Protocol  : TLSv1.2"), std::string::npos);
    EXPECT_EQ(code, 0);
    EXPECT_NE(s_client(47821, "-tls1_3", &code).find("TLSv1.3"), std::string::npos);
    EXPECT_EQ(code, 0);
    (void)s_client(47821, "-tls1_1", &code);
    EXPECT_NE(code, 0);

    // openssl hashes the certificate the link really presents, so the expected value does not come
    // from the link's own code.
    std::string fp = test::run_tool({"sh", "-c",
                                     "openssl s_client -connect 127.0.0.1:47821 </dev/null 2>/dev/null | "
                                     "openssl x509 -noout -fingerprint -sha256"});
    // Brings openssl's form to the link's: from a line ending in "=AB:0F" and a newline, what is
    // left after the three steps is "ab0f".
    fp = fp.substr(fp.find('=') + 1);
    std::erase_if(fp, [](char c) { return c == ':' || c == '\n'; });
    // The parameter is unsigned char because std::tolower is undefined for negative values.
    std::transform(fp.begin(), fp.end(), fp.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_EQ(fp, link->fingerprint().value());
    // The secret is the certificate's DER bytes written as hex; it has to be decoded before
    // hashing, or the digest would be that of the hex text.
    EXPECT_EQ(fp, sha256_hex(hex_decode(secrets.values["phone-link-cert"]).value()));

    // A second start changes nothing; a stop and a start keep the identity and the port.
    ASSERT_TRUE(link->start());
    link->stop();
    EXPECT_FALSE(link->status(false).running);
    ASSERT_TRUE(link->start());
    EXPECT_EQ(link->status(true).port, 47821);
    EXPECT_EQ(link->fingerprint().value(), fp);
}

TEST_F(PhoneLinkLive, TakenPortFallsBackToOneTheSystemPicks) {
    boost::asio::io_context io;
    // Listens on all addresses and holds the port until the test ends, so the link cannot bind it.
    boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::address_v4::any(), 47821});
    ASSERT_TRUE(link->start());
    auto status = link->status(true);
    EXPECT_TRUE(status.running);
    EXPECT_NE(status.port, 47821);
    // The status has to name the port really bound, since a phone could not connect to 0.
    EXPECT_NE(status.port, 0);
    // Falling back counts as a good start and leaves no error behind.
    EXPECT_FALSE(status.error);
}

TEST_F(PhoneLinkLive, FailedStartIsKeptUntilAGoodOne) {
    // A first start has a new certificate to store, so refusing writes makes it fail. The store's
    // own reason, "the keyring is locked", ends up behind the link's text.
    secrets.refuse_writes = true;
    auto failed = link->start();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "no secure storage for the certificate: the keyring is locked");
    // Stopping a link that never ran must not wipe the reason of the failed start; only the good
    // start below clears it.
    link->stop();
    EXPECT_EQ(link->status(false).error, failed.error());
    secrets.refuse_writes = false;
    ASSERT_TRUE(link->start());
    EXPECT_FALSE(link->status(true).error);
}

// A start waits on its keys (the keyring asks for a password nobody gives): status and stop
// answer meanwhile, and a stop keeps that start from listening once its keys come.
TEST_F(PhoneLinkLive, StatusAndStopNeverWaitOnAStartReadingItsKeys) {
    std::mutex mutex;
    std::condition_variable cv;
    // Both flags are guarded by mutex. reading says that the start has reached the store, answered
    // lets it go on.
    bool reading = false, answered = false;
    // Only reads are held up; writes go straight to the usual store. Once answered is set it stays
    // set, so later reads pass without waiting.
    SecretStore held{[&](std::string_view name) {
                         std::unique_lock lock(mutex);
                         reading = true;
                         cv.notify_all();
                         cv.wait(lock, [&] { return answered; });
                         return secrets.store().get(name);
                     },
                     secrets.store().set};
    auto answer = [&] {
        std::lock_guard lock(mutex);
        answered = true;
        cv.notify_all();
    };
    link.reset();
    link = std::make_unique<PhoneLink>(runtime->io(), held, hub, settings, options);
    // Written by the starter thread and read here only after its join, so it needs no lock.
    std::expected<void, std::string> started;
    std::thread starter([&] { started = link->start(); });
    {
        // Without this wait, status and stop could run before the start has reached its keys, and
        // the test would pass without showing anything.
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return reading; });
    }
    std::atomic<bool> stopped = false;
    // Run on a thread of its own, so that a status or stop that blocks shows up as a time-out
    // below and does not hang the test.
    std::thread other([&] {
        EXPECT_FALSE(link->status(true).running);
        link->stop();
        stopped = true;
    });
    bool answered_meanwhile = test::wait_until([&] { return stopped.load(); }, k_limit);
    // The keys are released and both threads joined before any ASSERT. An ASSERT returns from the
    // test at once, and destroying a thread that is still joinable ends the whole process.
    answer();
    other.join();
    starter.join();
    ASSERT_TRUE(answered_meanwhile) << "status or stop waited on the keyring";
    ASSERT_FALSE(started);
    // The start did get its keys, but the stop that came meanwhile wins, and the start reports
    // that as its error.
    EXPECT_EQ(started.error(), "the phone link was turned off");
    EXPECT_FALSE(link->running());
    int code = -1;
    (void)s_client(47821, "-tls1_3", &code);
    EXPECT_NE(code, 0);  // nothing listens
}

TEST_F(PhoneLinkLive, NodePhoneGetsWelcomeSnapshotAndPong) {
    // Prefs, session and approval are published before the link starts, so the phone can get them
    // only as the snapshot after its welcome.
    hub->publish_prefs("wizard");
    hub->publish_sessions({hub::Session{"p1", "claude", "working", "Editing", 1, 3, 0, {"read"}, {}, {}, {}, {}}},
                          hub::ApprovalIn{"r1", "s1", "p1", "Bash", "ls"}, server::now_ms());
    ASSERT_TRUE(link->start());
    // The phone is given the fingerprint it should meet. Its first line, "#connected", comes from
    // the helper and not from the link.
    NodePhone phone(47821, link->fingerprint().value());
    ASSERT_EQ(phone.next(), "#connected");
    // Asked for as details, prefs, chat; the welcome lists what was granted in alphabetical order.
    phone.send(hello(R"(["details","prefs","chat"])"));
    EXPECT_EQ(phone.next(),
              R"({"type":"welcome","v":1,"desktop":"Desk é","os":"macos","caps":["chat","details","prefs"]})");
    auto sessions = phone.next();
    // updatedAt comes from the clock, so the line is compared only before and after that number.
    EXPECT_TRUE(sessions.starts_with(
        R"({"type":"sessions","sessions":[{"pillId":"p1","agent":"claude","state":"working","statusText":"Editing","stepIndex":1,"stepCount":3,"updatedAt":)"))
        << sessions;
    EXPECT_TRUE(sessions.ends_with(R"(,"steps":["read"]}]})")) << sessions;
    // Mind the two orders: ApprovalIn is filled with request, session, pill, tool and command,
    // while fingerprint() takes pill, session, tool, command and request.
    EXPECT_TRUE(phone.next().starts_with(R"({"type":"approval","pillId":"p1","fingerprint":")" +
                                         hub::fingerprint("p1", "s1", "Bash", "ls", "r1")));
    EXPECT_EQ(phone.next(), R"({"type":"prefs","outfit":"wizard"})");
    // Polled, because the count need not have changed yet when the phone already holds its lines.
    EXPECT_TRUE(test::wait_until([&] { return link->status(true).clients == 1; }, k_limit));

    // A type that is not a string and a line holding only a carriage return are both passed over:
    // no answer, no close. The next line the phone reads is the pong.
    phone.send(R"({"type":5})");
    phone.send("\r");
    phone.send(R"({"type":"ping"})");
    EXPECT_EQ(phone.next(), R"({"type":"pong"})");
    // The same kind of line as in the snapshot, now pushed to a phone already connected.
    hub->publish_prefs("pirate");
    EXPECT_EQ(phone.next(), R"({"type":"prefs","outfit":"pirate"})");
    phone.send(R"({"type":"bye"})");
    EXPECT_TRUE(phone.next().starts_with("#closed"));
    EXPECT_TRUE(test::wait_until([&] { return link->status(true).clients == 0; }, k_limit));
}

TEST_F(PhoneLinkLive, ChatFromThePhoneStreamsTheAnswer) {
    ASSERT_TRUE(link->start());
    NodePhone phone(47821, link->fingerprint().value());
    ASSERT_EQ(phone.next(), "#connected");
    phone.send(hello(R"(["chat"])"));
    EXPECT_EQ(phone.next(), R"({"type":"welcome","v":1,"desktop":"Desk é","os":"macos","caps":["chat"]})");
    EXPECT_TRUE(phone.next().starts_with(R"({"type":"sessions")"));
    // The model is the fixture's only one, and the id comes back in chatDone.
    phone.send(R"({"type":"chatSend","id":"q1","text":"bonjour","model":"local/echo"})");
    std::string streamed, line;
    // Stops at the first line that is not a delta and keeps it in line, where it must be the
    // chatDone. Only the joined text is compared, so the test does not depend on how the answer is
    // cut into deltas.
    while ((line = phone.next()).starts_with(R"({"type":"chatDelta")"))
        streamed += json::parse(line).value()["text"].get<std::string>();
    EXPECT_EQ(streamed, "You said: bonjour.");
    EXPECT_EQ(line, R"({"type":"chatDone","id":"q1"})");
}

TEST_F(PhoneLinkLive, WrongTokenIsRefusedAfterThePause) {
    ASSERT_TRUE(link->start());
    // Two ways to fail: a wrong token with the right version, and the right token with the version
    // written as 1.0, which is not accepted as the integer 1.
    for (std::string bad : {R"({"type":"hello","token":"wrong-token-wrong-token","v":1})",
                            R"({"type":"hello","token":"TOKEN","v":1.0})"}) {
        // The real token exists only once the link has started, so it replaces the five letters
        // here. The search is case-sensitive and leaves the first, lower-case text alone.
        if (auto at = bad.find("TOKEN"); at != std::string::npos)
            bad.replace(at, 5, token());
        NodePhone phone(47821, link->fingerprint().value());
        ASSERT_EQ(phone.next(), "#connected");
        phone.send(bad);
        EXPECT_EQ(phone.next(), R"({"type":"error","code":"auth","message":"bad token or version"})");
        auto closed = phone.next();
        ASSERT_TRUE(closed.starts_with("#closed ")) << closed;
        // "#closed " is eight characters long and the phone's number follows it: "#closed 512"
        // gives 512. At least 400 is asked for, with no upper bound, so a slow machine does not
        // fail the test.
        EXPECT_GE(std::stoi(closed.substr(8)), 400);
    }
}

// Reads on until `line` arrives; false when the phone went quiet first.
bool reaches(NodePhone& phone, const std::string& line) {
    // Lines passed over are used up and cannot be checked later. A "#closed" line does not end the
    // loop; only an empty text does.
    for (auto next = phone.next(); !next.empty(); next = phone.next())
        if (next == line)
            return true;
    return false;
}

TEST_F(PhoneLinkLive, StartAnnouncesThenStartsTheRelayAndStopWithdraws) {
    // Shared with the link, which outlives this body until the fixture ends.
    auto seen = std::make_shared<std::vector<std::string>>();
    // Shared like seen, so the announcer can be switched to refusing later without building the
    // link again.
    auto refuse = std::make_shared<bool>(false);
    auto& order = *seen;
    // Each relay start reads the relay settings first; off, it connects nowhere.
    options.relay_settings = [seen] {
        seen->push_back("relay start");
        return std::pair<bool, std::string>{};
    };
    // The first callback announces and the second withdraws. Both write to the same list as the
    // relay settings, which makes the order between them visible.
    options.announcer = {[seen, refuse](const discovery::Announcement& a) -> std::expected<void, std::string> {
                             seen->push_back("announce " + a.instance + " " + std::to_string(a.port));
                             if (*refuse)
                                 return std::unexpected("Daemon not running");
                             return {};
                         },
                         [seen](const std::string& instance) { seen->push_back("withdraw " + instance); }};
    remake(options);
    ASSERT_TRUE(link->start());
    NodePhone phone(47821, link->fingerprint().value());
    ASSERT_EQ(phone.next(), "#connected");
    phone.send(hello());
    ASSERT_TRUE(phone.next().starts_with(R"({"type":"welcome")"));
    link->stop();
    // The phone may still have its sessions line to read, so the closing error is searched for
    // rather than expected next.
    EXPECT_TRUE(reaches(phone, R"({"type":"error","code":"closed","message":"the phone link was turned off"})"));
    const std::vector<std::string> want{"announce Desk \xc3\xa9 47821", "relay start", "withdraw Desk \xc3\xa9"};
    EXPECT_EQ(order, want);
    std::string log = test::read_text(home.data() / "pimu.log");
    // A missing "announced" text gives npos, the largest value, and so fails the comparison too.
    EXPECT_LT(log.find("phone link: announced on the local network"), log.find("phone link: stopped"));

    // A refused announcement is only logged: the link serves, and stop has nothing to withdraw.
    *refuse = true;
    // Emptied so that the second run is compared on its own.
    order.clear();
    ASSERT_TRUE(link->start());
    auto again = link->status(true);
    EXPECT_TRUE(again.running);
    EXPECT_NE(test::read_text(home.data() / "pimu.log")
                  .find("phone link: not announced on the local network: Daemon not running\n"),
              std::string::npos);
    link->stop();
    // The port may be another now: the old connection can still hold 47821 for a moment.
    const std::vector<std::string> refused{"announce Desk \xc3\xa9 " + std::to_string(again.port), "relay start"};
    EXPECT_EQ(order, refused);
}

TEST_F(PhoneLinkLive, NewPairingTokenUnpairsEveryPhoneAndOnlyTheNewOneIsAdmitted) {
    // Without a running link there is no token to replace, and the call says so.
    EXPECT_EQ(link->replace_pairing_token().error(), "the phone link is off");
    ASSERT_TRUE(link->start());
    const std::string fp = link->fingerprint().value();
    // Both are copied now, because token() and hello() follow the store and would give the new
    // token later.
    const std::string old_token = token(), old_hello = hello();
    NodePhone paired(47821, fp);
    ASSERT_EQ(paired.next(), "#connected");
    paired.send(old_hello);
    ASSERT_TRUE(paired.next().starts_with(R"({"type":"welcome")"));
    // The phone must be counted as a client before the token is replaced, so that it is surely
    // among those to unpair.
    ASSERT_TRUE(test::wait_until([&] { return link->status(true).clients == 1; }, k_limit));

    ASSERT_TRUE(link->replace_pairing_token());
    // Unpairing ends the connection already open; refusing the old token at the next hello alone
    // would leave this phone connected.
    EXPECT_TRUE(reaches(paired, R"({"type":"error","code":"auth","message":"unpaired"})"));
    EXPECT_NE(token(), old_token);
    EXPECT_TRUE(is_valid_token(token()));
    EXPECT_EQ(token().size(), 32u);

    NodePhone stale(47821, fp);
    ASSERT_EQ(stale.next(), "#connected");
    stale.send(old_hello);
    EXPECT_EQ(stale.next(), R"({"type":"error","code":"auth","message":"bad token or version"})");
    // Same port and certificate as before: a new token does not change the link's identity.
    NodePhone fresh(47821, fp);
    ASSERT_EQ(fresh.next(), "#connected");
    fresh.send(hello());
    EXPECT_TRUE(fresh.next().starts_with(R"({"type":"welcome")"));
    ASSERT_TRUE(test::wait_until([&] { return link->status(true).clients == 1; }, k_limit));

    // A token that cannot be stored is the error; the phones are unpaired all the same and the
    // token in use stays the one stored.
    const std::string kept = token();
    secrets.refuse_writes = true;
    auto failed = link->replace_pairing_token();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "the keyring is locked");
    EXPECT_TRUE(reaches(fresh, R"({"type":"error","code":"auth","message":"unpaired"})"));
    NodePhone again(47821, fp);
    ASSERT_EQ(again.next(), "#connected");
    // Written out with the copied token instead of hello(), so the check does not lean on what the
    // store returns after the refused write.
    again.send(R"({"type":"hello","token":")" + kept + R"(","v":1,"caps":[]})");
    EXPECT_TRUE(again.next().starts_with(R"({"type":"welcome")"));
}

TEST_F(PhoneLinkLive, OverlongLineFirstLineOfAnotherKindAndStopEachCloseAsTheyShould) {
    ASSERT_TRUE(link->start());
    std::string fp = link->fingerprint().value();
    {
        NodePhone phone(47821, fp);
        ASSERT_EQ(phone.next(), "#connected");
        // One byte more than 64 KiB. The phone has not said hello yet, so the length is checked
        // before any pairing.
        phone.send(std::string(65'537, 'a'));
        EXPECT_EQ(phone.next(), R"({"type":"error","code":"protocol","message":"line too long"})");
        EXPECT_TRUE(phone.next().starts_with("#closed"));
    }
    {
        NodePhone phone(47821, fp);
        ASSERT_EQ(phone.next(), "#connected");
        // A proper line, but not a hello: the connection closes without an error line.
        phone.send(R"({"type":"ping"})");
        EXPECT_TRUE(phone.next().starts_with("#closed"));
    }
    NodePhone phone(47821, fp);
    ASSERT_EQ(phone.next(), "#connected");
    phone.send(hello());
    EXPECT_TRUE(phone.next().starts_with(R"({"type":"welcome")"));
    // Read here so that the next line the phone sees is the one caused by stop().
    EXPECT_TRUE(phone.next().starts_with(R"({"type":"sessions")"));
    EXPECT_TRUE(test::wait_until([&] { return link->status(true).clients == 1; }, k_limit));
    link->stop();
    EXPECT_EQ(phone.next(), R"({"type":"error","code":"closed","message":"the phone link was turned off"})");
    EXPECT_TRUE(phone.next().starts_with("#closed"));
}

// Turning the link off ends every connection, also one that has not said its hello yet.
TEST_F(PhoneLinkLive, StopClosesAConnectionStillBeforeItsHello) {
    ASSERT_TRUE(link->start());
    NodePhone phone(47821, link->fingerprint().value());
    ASSERT_EQ(phone.next(), "#connected");
    link->stop();
    EXPECT_EQ(phone.next(), R"({"type":"error","code":"closed","message":"the phone link was turned off"})");
    EXPECT_TRUE(phone.next().starts_with("#closed"));
}

// The connections a running link holds open (its admission's count).
std::size_t open_connections(PhoneLink& link) {
    // Stays 0 if the view is never handed over, so 0 means "none open" only while the link runs.
    // Unlike the clients in the status, this also covers connections that have not said hello.
    std::size_t open = 0;
    (void)link.with_running([&](const PhoneLink::RunningView& view) { open = view.state.admission->counts().open; });
    return open;
}

// A paired phone that stops reading fills its socket and then its queue; the hub drops it, and the
// write that can no longer finish lets the connection go instead of holding it for good.
TEST_F(PhoneLinkLive, APhoneThatStopsReadingIsLetGo) {
    // Small socket buffers in the test's own network, so that what the phone's queue holds cannot
    // all fit in them: the writer has to wait on the phone.
    for (const char* name : {"/proc/sys/net/ipv4/tcp_wmem", "/proc/sys/net/ipv4/tcp_rmem"}) {
        // The three numbers are the minimum, default and maximum buffer size in bytes. With all
        // three equal, the kernel's automatic tuning has no room to grow the buffers.
        std::ofstream sysctl(name);
        sysctl << "4096 4096 4096\n";
        // The stream buffers its text, so a refused write shows only at the flush.
        if (!sysctl.flush())
            GTEST_SKIP() << "the socket buffers of this network cannot be set";
    }
    // Shortened so that the stuck write gives up soon after the hub has dropped the phone.
    options.timing.write_deadline = 500ms;
    remake(options);
    ASSERT_TRUE(link->start());
    NodePhone phone(47821, link->fingerprint().value());
    ASSERT_EQ(phone.next(), "#connected");
    phone.send(hello(R"(["details"])"));
    ASSERT_TRUE(phone.next().starts_with(R"({"type":"welcome")"));
    ASSERT_TRUE(test::wait_until([&] { return link->status(true).clients == 1; }, k_limit));
    phone.send("#pause");

    // Changing sessions, each sent, until the phone's queue refuses one.
    std::vector<hub::Session> sessions(16, hub::Session{"p", "claude", "working", "", 1, 3, 0, {}, {}, {}, {}, {}});
    // Sixteen different pills, p0 to p15.
    for (std::size_t i = 0; i < sessions.size(); ++i)
        sessions[i].pillId = "p" + std::to_string(i);
    // The bound only keeps a failing test from running for ever; normally the hub drops the phone
    // long before. The round number makes each text new: round 0 has 150 times "a" and then "0".
    // One round carries over 2'400 bytes of status text, so two already exceed one 4'096-byte
    // buffer.
    for (int round = 0; round < 100'000 && hub->subscriber_count() > 0; ++round) {
        for (auto& s : sessions)
            s.statusText = std::string(150, 'a' + static_cast<char>(round % 26)) + std::to_string(round);
        hub->publish_sessions(sessions, std::nullopt, server::now_ms());
    }
    // Two separate steps: first the hub gives up the subscriber, then the connection itself has to
    // be released.
    ASSERT_EQ(hub->subscriber_count(), 0U);
    EXPECT_TRUE(test::wait_until([&] { return open_connections(*link) == 0; }, k_limit));
}

// A peer that connects and says nothing holds its place only for the hello time-out, shortened here;
// bench/phone_link_bench.cpp times the real one.
TEST_F(PhoneLinkLive, SilentPeerIsDroppedAfterTheHelloTimeOut) {
    options.timing.hello_limit = 200ms;
    remake(options);
    ASSERT_TRUE(link->start());
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket silent(io);
    // Plain TCP without even a TLS handshake, so the limit has to cover the time before TLS as
    // well.
    silent.connect({boost::asio::ip::make_address("127.0.0.1"), 47821});
    pollfd p{silent.native_handle(), POLLIN, 0};
    // A closed connection counts as readable, so poll returns 1 for it; 0 would mean the link kept
    // the peer for the whole limit.
    ASSERT_EQ(::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(k_limit).count())), 1);
    char byte;
    EXPECT_EQ(::read(silent.native_handle(), &byte, 1), 0);  // closed, nothing written
    EXPECT_TRUE(test::wait_until([&] { return open_connections(*link) == 0; }, k_limit));
}

TEST_F(PhoneLinkLive, NinthConnectionIsClosedAtOnce) {
    ASSERT_TRUE(link->start());
    std::string fp = link->fingerprint().value();
    std::vector<std::unique_ptr<NodePhone>> phones;
    // Each phone is welcomed before the next one connects, so all eight places are surely taken
    // when the ninth arrives.
    for (int i = 0; i < 8; ++i) {
        phones.push_back(std::make_unique<NodePhone>(47821, fp));
        ASSERT_EQ(phones.back()->next(), "#connected") << i;
        phones.back()->send(hello());
        ASSERT_TRUE(phones.back()->next().starts_with(R"({"type":"welcome")")) << i;
    }
    NodePhone ninth(47821, fp);
    // It never sees "#connected": the link closes before the handshake is done.
    EXPECT_TRUE(ninth.next().starts_with("#closed"));
    phones.pop_back();  // its stdin closes, the phone ends its side, a place frees up
    // The tenth may connect only once the place is really free, or it would be turned away like
    // the ninth.
    EXPECT_TRUE(test::wait_until([&] { return link->status(true).clients == 7; }, k_limit));
    NodePhone tenth(47821, fp);
    EXPECT_EQ(tenth.next(), "#connected");
}

TEST_F(PhoneLinkLive, PythonPhoneSpeaksTheSameLines) {
    ASSERT_TRUE(link->start());
    // Asks for usage, prefs and relay. The welcome grants the first two, in alphabetical order,
    // and leaves relay out.
    auto out = test::run_tool(
        {"python3", k_dir + "phone.py", "47821", link->fingerprint().value(), token(), "usage,prefs,relay"});
    // The whole output is compared, so an extra line would fail too. Nothing was published on the
    // hub, hence the empty sessions list.
    EXPECT_EQ(out,
              "#TLSv1.3\n"
              R"({"type":"welcome","v":1,"desktop":"Desk é","os":"macos","caps":["prefs","usage"]})"
              "\n"
              R"({"type":"sessions","sessions":[]})"
              "\n"
              R"({"type":"pong"})"
              "\n");
}

}  // namespace
}  // namespace pimu::phone_link
