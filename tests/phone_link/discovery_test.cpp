// The phone link's mDNS announcement against a real avahi-daemon on a private system bus, in a
// network of the test's own: a phone-side browser (python3-zeroconf) on the far end of a veth pair
// and avahi-browse through the daemon resolve what was announced, and see it go.
#include "phone_link/discovery.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "phone_link/link.hpp"
#include "phone_link/secret_map.hpp"
#include "support/child_lines.hpp"
#include "support/mdns_network.hpp"
#include "support/program.hpp"
#include "support/temp_home.hpp"
#include "support/tree_paths.hpp"
#include "support/wait.hpp"

namespace pimu::phone_link::discovery {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
// Ends in a slash because argv() appends the script name straight to it.
const std::string k_dir = std::string(pimu::test::source_dir()) + "/tests/phone_link/";
// Bounds a single wait, not a whole test: next_event() applies it to each line it reads, so a peer
// that keeps printing other events can make one call take longer than this.
constexpr auto k_limit = 60s;

// The browser reports a service under its instance name joined to the service type, so expected
// names are built in that form before they are compared.
std::string full(const std::string& instance) {
    return instance + "." + std::string(SERVICE_TYPE);
}

// Needs no daemon, so it runs even where the live tests below are skipped. A row with an error
// text expects a refusal with exactly that text; the other rows compare each field of the result.
TEST(Describe, WhatTheDaemonIsGiven) {
    struct Case {
        std::string name;
        Announcement given;
        std::string host;
        std::vector<std::string> txt;
        std::string error;
    };
    // A DNS TXT string stores its length in one byte, so key, equals sign and value share 255
    // bytes. The row that appends one more "y" reaches 256 and is refused.
    const std::string long_value(253, 'x');  // "k=" and 253 bytes: 255
    const std::vector<Case> cases = {
        {"plain", {"Desk", "Desk.local.", 1, {{"v", "1"}, {"fp", "00ff"}}}, "Desk.local", {"v=1", "fp=00ff"}, ""},
        {"doubled local suffix loses one", {"D", "x.local.local.", 1, {}}, "x.local", {}, ""},
        {"repeated key keeps its first value", {"D", "x.local.", 1, {{"v", "1"}, {"v", "2"}}}, "x.local", {"v=1"}, ""},
        {"255 bytes fit", {"D", "x.local.", 1, {{"k", long_value}}}, "x.local", {"k=" + long_value}, ""},
        {"256 bytes do not",
         {"D", "x.local.", 1, {{"k", long_value + "y"}}},
         "",
         {},
         "TXT entry is longer than 255 bytes: k"},
        {"key with =", {"D", "x.local.", 1, {{"a=b", "1"}}}, "", {}, "TXT key is not valid: a=b"},
        {"key not ASCII", {"D", "x.local.", 1, {{"\xc3\xa9", "1"}}}, "", {}, "TXT key is not valid: \xc3\xa9"},
        {"empty key", {"D", "x.local.", 1, {{"", "1"}}}, "", {}, "TXT key is not valid: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = describe(c.given);
        if (!c.error.empty()) {
            ASSERT_FALSE(d);
            EXPECT_EQ(d.error(), c.error);
            // A refused announcement holds an error and no description, so the field checks below
            // must not run for it.
            continue;
        }
        ASSERT_TRUE(d) << d.error();
        EXPECT_EQ(d->name, c.given.instance);
        EXPECT_EQ(d->type, "_nimbar._tcp");
        EXPECT_EQ(d->domain, "local");
        // The final dot goes in every accepted row: "Desk.local." becomes "Desk.local". A doubled
        // suffix also shrinks by one, so "x.local.local." becomes "x.local".
        EXPECT_EQ(d->host, c.host);
        EXPECT_EQ(d->txt, c.txt);
    }
}

// The instance keeps the computer's name as written, while the host must be a plain ASCII label.
// In "Studio's Mac.lan" the apostrophe, space and dot each turn into a hyphen. In the accented row
// each letter counts as one character, not two bytes, and the leading hyphen is dropped, which
// leaves "t--Box". A name with nothing usable falls back to "nimbar", and a blank one also gets
// the instance "Pimu".
TEST(Describe, TheLinksRecord) {
    // 64 hex digits, of which only the first 16 are announced. The refused rows sit at that edge:
    // 15 digits, and 16 characters whose last one is "g".
    const std::string fp = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    struct Case {
        std::string name, computer, fingerprint, instance, host, error;
    };
    const std::vector<Case> cases = {
        {"dots and apostrophes stay in the instance", "Studio's Mac.lan", fp, "Studio's Mac.lan",
         "Studio-s-Mac-lan.local.", ""},
        {"punctuation only", "?!.", fp, "?!.", "nimbar.local.", ""},
        {"blank name", "   ", fp, "Pimu", "nimbar.local.", ""},
        {"non-ASCII letters and spaces", "\xc3\x89t\xc3\xa9 Box", fp, "\xc3\x89t\xc3\xa9 Box", "t--Box.local.", ""},
        {"fingerprint too short", "Desk", fp.substr(0, 15), "", "", "the certificate fingerprint is not valid"},
        {"fingerprint not hex", "Desk", "0123456789abcdeg", "", "", "the certificate fingerprint is not valid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = announcement_for(c.computer, 47821, c.fingerprint);
        if (!c.error.empty()) {
            ASSERT_FALSE(a);
            EXPECT_EQ(a.error(), c.error);
            continue;
        }
        ASSERT_TRUE(a) << a.error();
        EXPECT_EQ(a->instance, c.instance);
        EXPECT_EQ(a->host, c.host);
        EXPECT_EQ(a->port, 47821);
        std::vector<std::pair<std::string, std::string>> txt{{"v", "1"}, {"fp", "0123456789abcdef"}};
        // Compared as an ordered list, so "v" has to come before "fp".
        EXPECT_EQ(a->txt, txt);
    }
}

// The phone on the far end of the veth pair: python3-zeroconf in a network namespace of its own.
class Peer {
public:
    // The steps follow a handshake. The child prints "namespace" once it runs in its own network,
    // and only then can its pid be used to move the veth end there. "browsing" comes after that,
    // so a service announced later is seen as added. A failed step throws nothing and leaves
    // ready() false, which each test asserts first.
    Peer(test::MdnsNetwork& net, const fs::path& log, const std::vector<std::string>& hold = {})
        : m_program(argv(hold), test::Program::Options{.output = log, .piped = true}), m_lines(m_program.out()) {
        if (auto line = m_lines.next(k_limit); line && *line == "namespace" && net.give_peer_end(m_program.pid()))
            m_ready = next_event("browsing", "").has_value();
    }
    [[nodiscard]] bool ready() const { return m_ready; }
    // The next event of this kind about this service (any service when empty), skipping others.
    std::optional<json::Json> next_event(const std::string& event, const std::string& name) {
        // Lines are consumed for good, including the ones that do not match. Calls must therefore
        // ask for events in the order they arrive: waiting for a "removed" discards an "added"
        // that came before it.
        while (auto line = m_lines.next(k_limit)) {
            // Output that is not JSON is passed over and does not end the wait.
            auto parsed = json::parse(*line);
            if (!parsed)
                continue;
            // Reading a missing key from a non-const JSON object gives null, so an event without a
            // name just fails to match.
            if ((*parsed)["event"] == event && (name.empty() || (*parsed)["name"] == name))
                return *parsed;
        }
        return std::nullopt;
    }

private:
    // Static because it runs in the constructor's initializer list, before any member exists. The
    // names in hold become extra arguments after the address; the taken-name test passes "Desk"
    // this way.
    static std::vector<std::string> argv(const std::vector<std::string>& hold) {
        std::vector<std::string> a{"unshare", "-n", "/usr/bin/python3", k_dir + "mdns_peer.py",
                                   test::MdnsNetwork::peer_address};
        a.insert(a.end(), hold.begin(), hold.end());
        return a;
    }
    // Must stay declared before m_lines, which is built from this program's output.
    test::Program m_program;
    test::ChildLines m_lines;
    bool m_ready = false;
};

// What avahi-browse resolves through the daemon: the "=" lines of -rpt, split at ";".
std::vector<std::vector<std::string>> avahi_browse() {
    std::vector<std::vector<std::string>> out;
    // The "t" flag makes the tool exit after listing what is known at that moment. The result is a
    // snapshot, so a caller waiting for a change has to poll.
    std::istringstream text(test::run_tool({"avahi-browse", "-rpt", "_nimbar._tcp"}));
    for (std::string line; std::getline(text, line);) {
        // Other lines only report that a service appeared or went; host, address, port and TXT
        // come with the resolved ones.
        if (!line.starts_with("="))
            continue;
        std::vector<std::string> fields;
        std::istringstream parts(line);
        for (std::string f; std::getline(parts, f, ';');)
            fields.push_back(f);
        out.push_back(fields);
    }
    return out;
}

// Looks through the threads of this process by the name the kernel keeps for each, which is cut at
// 15 bytes. A thread that ends during the walk fails the read and counts as no match.
bool thread_named(const std::string& name) {
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name)
            return true;
    }
    return false;
}

// Gives each test its own bus, daemon and temporary home, and skips where the private network or
// the peer tools cannot be had. Tests create the Discovery themselves through make_discovery(), so
// they decide what is running by then.
class AvahiLive : public ::testing::Test {
protected:
    void SetUp() override {
        // enter() returns the reason it could not set up the network, which makes the test skipped
        // and not failed.
        if (auto why = test::MdnsNetwork::enter())
            GTEST_SKIP() << *why;
        if (!test::on_path("avahi-browse") || !fs::exists("/usr/bin/python3"))
            GTEST_SKIP() << "avahi-browse and python3-zeroconf are the peers";
        net = std::make_unique<test::MdnsNetwork>(home.path());
        // The daemon registers on this bus, so the bus has to be up first.
        ASSERT_TRUE(net->start_bus());
        ASSERT_TRUE(net->start_daemon()) << net->daemon_output();
    }
    void TearDown() override {
        // Must be explicit and come first. The loss callback writes to m_lost under its mutex, and
        // both are declared after discovery, so plain member destruction would end them while the
        // Discovery still lived. The daemon is also still there at this point to take a goodbye.
        discovery.reset();
        net.reset();
    }
    void make_discovery() {
        discovery = std::make_unique<Discovery>(Options{[this](const std::string& error) {
            std::lock_guard lock(m_lost_mutex);
            m_lost.push_back(error);
        }});
    }
    std::vector<std::string> lost() {
        // The callback may run on another thread, so the list is copied under the lock and the
        // test reads its own copy.
        std::lock_guard lock(m_lost_mutex);
        return m_lost;
    }

    test::TempHome home;
    std::unique_ptr<test::MdnsNetwork> net;
    std::unique_ptr<Discovery> discovery;

private:
    std::mutex m_lost_mutex;
    std::vector<std::string> m_lost;
};

TEST_F(AvahiLive, PhoneAndAvahiBrowseResolveItAndSeeItGo) {
    // The browser is up before anything is announced, so the service arrives as a fresh "added"
    // event.
    Peer phone(*net, home.path() / "peer.log");
    ASSERT_TRUE(phone.ready());
    make_discovery();
    ASSERT_TRUE(discovery->announce(
        {"Studio's Mac.lan", "Studio-s-Mac-lan.local.", 47821, {{"v", "1"}, {"fp", "0123456789abcdef"}}}));
    EXPECT_TRUE(test::wait_until([] { return thread_named("mDNS_daemon"); }, k_limit));

    auto added = phone.next_event("added", full("Studio's Mac.lan"));
    ASSERT_TRUE(added);
    EXPECT_EQ((*added)["port"], 47821);
    EXPECT_EQ((*added)["host"], "Studio-s-Mac-lan.local.");
    EXPECT_EQ((*added)["txt"], json::Json({"v=1", "fp=0123456789abcdef"}));
    EXPECT_EQ((*added)["addresses"], json::Json({test::MdnsNetwork::desktop_address}));

    auto rows = avahi_browse();
    // Another interface, address family or leftover service would add a row.
    ASSERT_EQ(rows.size(), 1u);
    // The checks below use columns 3 (name), 6 (host), 7 (address), 8 (port) and 9 (TXT), so at
    // least ten are needed.
    ASSERT_GE(rows[0].size(), 10u);
    // The tool escapes bytes in names as a backslash and three decimal digits: the apostrophe is
    // 39 and the space is 32. A dot inside the name gets just a backslash.
    EXPECT_EQ(rows[0][3], "Studio\\039s\\032Mac\\.lan");
    EXPECT_EQ(rows[0][6], "Studio-s-Mac-lan.local");
    EXPECT_EQ(rows[0][7], test::MdnsNetwork::desktop_address);
    EXPECT_EQ(rows[0][8], "47821");
    // All TXT entries share this one column, each in quotes, so a search keeps the check
    // independent of their order.
    EXPECT_NE(rows[0][9].find("\"fp=0123456789abcdef\""), std::string::npos) << rows[0][9];

    discovery->withdraw("Studio's Mac.lan");
    EXPECT_TRUE(phone.next_event("removed", full("Studio's Mac.lan")));
    // The daemon forgets it once its goodbyes are out.
    EXPECT_TRUE(test::wait_until([] { return avahi_browse().empty(); }, k_limit));
    EXPECT_FALSE(discovery->registered_name());
    // A withdrawal that was asked for is not reported as a loss.
    EXPECT_TRUE(lost().empty());
}

TEST_F(AvahiLive, TakenNameGetsAvahisAlternativeAndASecondAnnouncementReplacesTheFirst) {
    // The peer is told to hold "Desk" on the network before this computer asks for it.
    Peer phone(*net, home.path() / "peer.log", {"Desk"});
    ASSERT_TRUE(phone.ready());
    make_discovery();
    ASSERT_TRUE(discovery->announce({"Desk", "desk-two.local.", 4000, {{"v", "1"}}}));
    auto added = phone.next_event("added", full("Desk #2"));
    ASSERT_TRUE(added);
    EXPECT_EQ((*added)["port"], 4000);
    // Reports the name in use, not the one that was asked for.
    EXPECT_EQ(discovery->registered_name(), "Desk #2");

    // A program on this computer holding the name: refused at once, renamed all the same.
    test::Program holder({"avahi-publish", "-s", "Bench", "_nimbar._tcp", "1"}, home.path() / "holder.log");
    // Waiting here makes sure the holder owns "Bench" first; otherwise the announcement below
    // could win the name and the holder would be the one to collide.
    ASSERT_TRUE(phone.next_event("added", full("Bench")));
    ASSERT_TRUE(discovery->announce({"Bench", "desk-two.local.", 4001, {{"v", "1"}}}));
    // No withdraw() was called: the second announcement takes the first one down by itself. The
    // removal is awaited first because next_event() would discard it while looking for the
    // addition.
    EXPECT_TRUE(phone.next_event("removed", full("Desk #2")));
    added = phone.next_event("added", full("Bench #2"));
    ASSERT_TRUE(added);
    EXPECT_EQ((*added)["port"], 4001);

    // Takes the requested name, although the service was registered as "Bench #2".
    discovery->withdraw("Bench");
    EXPECT_TRUE(phone.next_event("removed", full("Bench #2")));
}

TEST_F(AvahiLive, AbsentOrVanishingDaemonIsReported) {
    // SetUp() already started a daemon, so its absence has to be arranged.
    net->stop_daemon();
    make_discovery();
    auto refused = discovery->announce({"Desk", "desk.local.", 1, {}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Daemon not running");
    discovery->withdraw("Desk");  // nothing announced: no effect

    // The same Discovery is used again: the earlier refusal does not keep it from announcing once
    // a daemon is there.
    ASSERT_TRUE(net->start_daemon()) << net->daemon_output();
    ASSERT_TRUE(discovery->announce({"Desk", "desk.local.", 1, {}}));
    net->stop_daemon();
    // The loss is reported through the callback some time after the daemon stops, so it is polled
    // for.
    EXPECT_TRUE(test::wait_until([&] { return !lost().empty(); }, k_limit));
    discovery->withdraw("Desk");  // bounded even though nobody answers
}

// The running link announces itself, and a link without a daemon still serves.
TEST_F(AvahiLive, LinkAnnouncesOnStartAndWithdrawsOnStop) {
    Peer phone(*net, home.path() / "peer.log");
    ASSERT_TRUE(phone.ready());
    make_discovery();
    runtime::Runtime rt(2, 1);
    test::SecretMap secrets;
    LinkOptions options;
    // Supplies the computer's name without touching the real environment; every other variable
    // reads as unset.
    options.names.env = [](const char* name) -> const char* {
        return std::string_view(name) == "COMPUTERNAME" ? "Studio's Mac.lan" : nullptr;
    };
    // The deleter does nothing because the fixture's unique_ptr stays the owner. This works as
    // long as the link, which holds the announcer, is gone before TearDown().
    auto shared_discovery = std::shared_ptr<Discovery>(discovery.get(), [](Discovery*) {});
    options.announcer = Discovery::announcer(shared_discovery);
    server::SettingsView settings{[] { return false; }, [] { return false; },
                                  [] { return false; }, [] { return false; },
                                  [] { return false; }, [] { return std::vector<std::string>{}; }};
    {
        // The link lives in an inner block so that it is destroyed before rt.shutdown() stops the
        // runtime whose io context it uses.
        PhoneLink link(rt.io(), secrets.store(), std::make_shared<hub::Hub>(), settings, options);
        ASSERT_TRUE(link.start());
        auto added = phone.next_event("added", full("Studio's Mac.lan"));
        ASSERT_TRUE(added);
        // The announced port has to be the one the link really listens on, so it is taken from the
        // link's own status.
        EXPECT_EQ((*added)["port"], link.status(true).port);
        EXPECT_EQ((*added)["host"], "Studio-s-Mac-lan.local.");
        EXPECT_EQ((*added)["txt"], json::Json({"v=1", "fp=" + link.fingerprint()->substr(0, 16)}));
        EXPECT_NE(test::read_text(home.data() / "pimu.log").find("phone link: announced on the local network\n"),
                  std::string::npos);
        link.stop();
        EXPECT_TRUE(phone.next_event("removed", full("Studio's Mac.lan")));

        net->stop_daemon();
        // A missing daemon costs only the announcement: the start succeeds, the link runs, and the
        // reason goes to the log.
        ASSERT_TRUE(link.start());
        EXPECT_TRUE(link.status(true).running);
        EXPECT_NE(test::read_text(home.data() / "pimu.log")
                      .find("phone link: not announced on the local network: Daemon not running\n"),
                  std::string::npos);
        link.stop();
    }
    rt.shutdown();
}

}  // namespace
}  // namespace pimu::phone_link::discovery
