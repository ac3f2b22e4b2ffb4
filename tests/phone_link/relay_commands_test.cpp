// The relay commands through the command table on the headless shell: the settings file and the
// secret store in a temporary HOME, phones subscribed to the link's real hub.
#include "phone_link/relay_commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "phone_link/command_fixture.hpp"

namespace pimu::phone_link {
namespace {

using platform::Reply;

const std::string k_key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";  // 43 characters, 32 zero bytes
// The replies are compared whole with these sentences, so rewording one in the commands means
// changing it here too.
const std::string k_guard = "only the settings window may change what the phone can use";
const std::string k_bad_key = "The access key is 43 characters of letters, digits, - and _";

class RelayCommands : public LinkCommandsTest {
protected:
    // The link is not started in these tests, so no relay task runs and the state is "off".
    static std::string status(bool enabled, const std::string& url, bool access) {
        // Replies are compared as text, so the order of the keys is part of the expectation:
        // enabled, url, hasAccess, state, the same as in the literal that opens the first test.
        return json::Json{{"enabled", enabled}, {"url", url}, {"hasAccess", access}, {"state", "off"}}.dump();
    }
    // The settings the last "settings-changed" carried.
    [[nodiscard]] json::Json last_settings() const {
        // Needs at least one event to have been sent, because back() on an empty list is
        // undefined.
        return json::Json::parse(env.payloads("settings-changed", "*").back());
    }
    // Writes straight to the secret store, past the command and its checks, so a test can also
    // plant a value the command would refuse. A failed ASSERT leaves only this helper; the calling
    // test runs on.
    void store_key(const std::string& key) { ASSERT_TRUE(link->secrets().set(access_secret, key).has_value()); }
    std::unique_ptr<SubscribedPhone> relay_phone() {
        hub::Grant grant;
        grant.relay = true;
        // The relay grant is the one thing that sets this phone apart from a plain phone(), and it
        // decides who is told a new key.
        auto p = phone(grant);
        (void)p->lines();  // the snapshot every new subscriber gets
        return p;
    }
};

// The refused calls run one after another on the same link, and the state is checked once at the
// end, so a single call that stored something would show there.
TEST_F(RelayCommands, RefusalsChangeNothing) {
    EXPECT_EQ(call("island", "phone_relay_status").body,
              R"({"enabled":false,"url":"","hasAccess":false,"state":"off"})");
    struct Case {
        std::string window, command;
        json::Json args;
        std::string error;
    };
    // The two island calls carry arguments without a fault of their own, so the window is the
    // reason for the refusal. With the relay being turned on, a blank address is reported before
    // the missing key; with it off, an address that is not blank is still checked. The keys of 42
    // and 44 characters miss the length by one on either side, and + and / belong to the ordinary
    // Base64 alphabet, not the URL one.
    const std::vector<Case> cases = {
        {"island", "phone_relay_set", {{"enabled", false}, {"url", ""}}, k_guard},
        {"island", "phone_relay_set_access", {{"access", k_key}}, k_guard},
        {"settings", "phone_relay_set", {{"enabled", true}, {"url", " "}}, "Enter the relay address first"},
        {"settings",
         "phone_relay_set",
         {{"enabled", true}, {"url", "wss://relay.test"}},
         "Enter the relay's access key first"},
        {"settings",
         "phone_relay_set",
         {{"enabled", false}, {"url", "http://relay.test"}},
         "The address must start with wss://"},
        {"settings",
         "phone_relay_set",
         {{"enabled", false}, {"url", "ws://192.168.1.5:9000"}},
         "The address must start with wss://"},
        {"settings", "phone_relay_set", {{"enabled", false}, {"url", "wss://relay.test:0"}}, "That port is not valid"},
        {"settings", "phone_relay_set", {{"enabled", false}, {"url", "wss://re..lay"}}, "That is not a valid address"},
        {"settings", "phone_relay_set_access", {{"access", k_key.substr(1)}}, k_bad_key},
        {"settings", "phone_relay_set_access", {{"access", k_key + "A"}}, k_bad_key},
        {"settings", "phone_relay_set_access", {{"access", "+" + k_key.substr(1)}}, k_bad_key},
        {"settings", "phone_relay_set_access", {{"access", "/" + k_key.substr(1)}}, k_bad_key},
        // 43 characters whose last one leaves bits over: not 32 bytes.
        {"settings", "phone_relay_set_access", {{"access", k_key.substr(1) + "B"}}, k_bad_key},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        auto reply = call(c.window, c.command, c.args);
        EXPECT_EQ(reply.kind, Reply::Kind::Error);
        EXPECT_EQ(reply.body, c.error);
    }
    EXPECT_EQ(call("island", "phone_relay_status").body, status(false, "", false));
    // The outer value() throws if the store could not be read, so a failed read cannot pass for an
    // absent key.
    EXPECT_FALSE(link->secrets().get(access_secret).value().has_value());
    EXPECT_EQ(settings_events(), 0u);
    // Null, not an object with the old values: a refusal does not write the settings at all.
    EXPECT_TRUE(saved().is_null());
}

// Follows one address through the reply, the event, the saved settings, the log and a later status
// call, which must all agree on the normal form.
TEST_F(RelayCommands, AddressIsStoredInItsNormalForm) {
    struct Case {
        bool enabled;
        std::string url, stored;
    };
    // Spaces, a path and the scheme's own port are dropped (443 for wss, 80 for ws), another port
    // stays, and "+444" is read as 444. An empty address is accepted while the relay is off.
    const std::vector<Case> cases = {
        {false, "", ""},
        {false, "  wss://relay.test:443/ ", "wss://relay.test"},
        {true, "wss://relay.test:8443/v1/room", "wss://relay.test:8443"},
        {true, "ws://127.0.0.1:80", "ws://127.0.0.1"},
        {false, "ws://[::1]:9000", "ws://[::1]:9000"},
        {true, "wss://relay.test:+444", "wss://relay.test:444"},
    };
    // Without a stored key the cases that turn the relay on would be refused. Planting it directly
    // sends no settings event, so the count below starts at zero.
    store_key(k_key);
    std::size_t events = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto reply = call("settings", "phone_relay_set", {{"enabled", c.enabled}, {"url", c.url}});
        EXPECT_EQ(reply.body, status(c.enabled, c.stored, true));
        // One event per accepted call, even for the first case, which sets what already holds.
        EXPECT_EQ(settings_events(), ++events);
        auto settings = last_settings();
        EXPECT_EQ(settings["phoneRelay"], c.enabled);
        EXPECT_EQ(settings["phoneRelayUrl"], c.stored);
        EXPECT_EQ(saved()["phoneRelay"], c.enabled);
        EXPECT_EQ(saved()["phoneRelayUrl"], c.stored);
        EXPECT_TRUE(log().ends_with(c.enabled ? "phone link: relay on\n" : "phone link: relay off\n")) << log();
        EXPECT_EQ(call("island", "phone_relay_status").body, reply.body);
    }
}

TEST_F(RelayCommands, NewKeyGoesToRelayPhonesAndAClearedKeyTurnsTheRelayOff) {
    auto told = relay_phone();
    auto lan = phone();
    (void)lan->lines();
    // A relay phone that cannot take another line is dropped and not counted.
    auto full = relay_phone();
    // Pushes until the bounded queue refuses, so the key line sent later finds no room.
    while (full->queue->try_push(server::share("filler")))
        ;
    ASSERT_EQ(link->hub()->subscriber_count(), 3u);

    // The spaces and the newline around the key must be trimmed before it is checked and stored.
    auto set = call("settings", "phone_relay_set_access", {{"access", "  " + k_key + "\n"}});
    EXPECT_EQ(set.body, status(false, "", true));
    EXPECT_EQ(link->secrets().get(access_secret), k_key);
    // The snapshot was drained when the phone was made, so this is exactly what the command sent.
    EXPECT_EQ(told->lines(), R"({"type":"relayAccess","access":")" + k_key + "\"}");
    EXPECT_EQ(lan->lines(), "");
    EXPECT_TRUE(full->sub.closed->load());
    EXPECT_EQ(link->hub()->subscriber_count(), 2u);
    // Of three subscribers one is counted: the plain phone has no relay grant and the full one was
    // dropped.
    EXPECT_TRUE(log().ends_with("phone link: relay access key changed, 1 phone(s) told\n")) << log();
    // The key is a secret, not a setting: changing it alone announces nothing to the windows.
    EXPECT_EQ(settings_events(), 0u);

    ASSERT_EQ(call("settings", "phone_relay_set", {{"enabled", true}, {"url", "wss://relay.test"}}).body,
              status(true, "wss://relay.test", true));
    // A blank key means "remove it". As the relay cannot run without one, the same call turns it
    // off but keeps the address.
    auto cleared = call("settings", "phone_relay_set_access", {{"access", " "}});
    EXPECT_EQ(cleared.body, status(false, "wss://relay.test", false));
    EXPECT_FALSE(link->secrets().get(access_secret).value().has_value());
    EXPECT_EQ(told->lines(), "");
    // The search starts at the last "relay on", so the "1 phone(s) told" logged for the first key
    // is not found again.
    EXPECT_EQ(log().find("phone(s) told", log().rfind("relay on")), std::string::npos) << log();
    // One event for turning the relay on and one for the cleared key turning it off.
    ASSERT_EQ(settings_events(), 2u);
    EXPECT_EQ(last_settings()["phoneRelay"], false);
    EXPECT_EQ(saved()["phoneRelay"], false);
    EXPECT_EQ(saved()["phoneRelayUrl"], "wss://relay.test");
}

// A stored value that is not a valid key counts as none: the status says so and the relay cannot
// be turned on with it.
TEST_F(RelayCommands, AnInvalidStoredKeyCountsAsNone) {
    store_key("not-a-key");
    EXPECT_EQ(call("island", "phone_relay_status").body, status(false, "", false));
    EXPECT_EQ(call("settings", "phone_relay_set", {{"enabled", true}, {"url", "wss://relay.test"}}).body,
              "Enter the relay's access key first");
}

}  // namespace
}  // namespace pimu::phone_link
