// The relay commands through the command table on the headless shell: the settings file and the
// secret store in a temporary HOME, phones subscribed to the link's real hub.
#include "phone_link/relay_commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "app/shared.hpp"
#include "core/secrets.hpp"
#include "phone_link/link.hpp"
#include "phone_link/link_commands.hpp"
#include "support/agent_env.hpp"

namespace pimu::phone_link {
namespace {

using platform::Reply;
using namespace std::chrono_literals;

const std::string k_key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";  // 43 characters, 32 zero bytes
const std::string k_guard = "only the settings window may change what the phone can use";

// A subscribed phone as the hub sees it, read without waiting.
struct Phone {
    Phone(hub::Hub& hub, boost::asio::io_context& io, bool relay)
        : queue(std::make_shared<server::Queue>(io.get_executor())) {
        hub::Grant grant;
        grant.relay = relay;
        sub = hub.subscribe(0, server::Sender(queue), grant);
    }
    // Every line it was sent, without line ends, joined.
    std::string lines() {
        std::string out;
        while (auto item = queue->try_pop())
            if (auto* text = std::get_if<server::SharedText>(&*item))
                for (char c : **text)
                    if (c != '\n')
                        out += c;
        return out;
    }
    std::shared_ptr<server::Queue> queue;
    hub::Subscription sub;
};

class RelayCommands : public ::testing::Test {
protected:
    RelayCommands() {
        env.shell.add_window("settings");
        shared = std::make_shared<Shared>(settings::default_settings(), std::make_shared<IslandState>());
        env.app.states().manage(shared);
        commands::register_state<Shared>(env.app.states(), "shared");
        link = manage_link(env.app, shared);
        env.shell.set_invoke_handler(commands::invoke_handler(env.app));
    }
    Reply call(const std::string& window, const std::string& command, const json::Json& args = json::Json::object()) {
        auto f = env.shell.invoke(window, command, args.dump());
        if (f.wait_for(20s) != std::future_status::ready)
            return Reply::error("<no answer>");
        return f.get();
    }
    static std::string status(bool enabled, const std::string& url, bool access) {
        return json::Json{{"enabled", enabled}, {"url", url}, {"hasAccess", access}, {"state", "off"}}.dump();
    }
    [[nodiscard]] std::string log() const { return test::read_text(env.home.data() / "pimu.log"); }
    [[nodiscard]] std::size_t settings_events() const { return env.payloads("settings-changed", "*").size(); }
    void store_key(const std::string& key) { ASSERT_TRUE(link->secrets().set(access_secret, key).has_value()); }

    test::AgentEnv env;
    std::shared_ptr<Shared> shared;
    std::shared_ptr<PhoneLink> link;
};

TEST_F(RelayCommands, RefusalsChangeNothing) {
    EXPECT_EQ(call("island", "phone_relay_status").body, status(false, "", false));
    struct Case {
        std::string window, command;
        json::Json args;
        std::string error;
    };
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
        {"settings", "phone_relay_set", {{"enabled", false}, {"url", "wss://relay.test:0"}}, "That port is not valid"},
        {"settings", "phone_relay_set_access", {{"access", k_key.substr(1)}}, ""},
        {"settings", "phone_relay_set_access", {{"access", k_key + "A"}}, ""},
        {"settings", "phone_relay_set_access", {{"access", "+" + k_key.substr(1)}}, ""},
        {"settings", "phone_relay_set_access", {{"access", "/" + k_key.substr(1)}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        auto reply = call(c.window, c.command, c.args);
        EXPECT_EQ(reply.kind, Reply::Kind::Error);
        EXPECT_EQ(reply.body,
                  c.error.empty() ? "The access key is 43 characters of letters, digits, - and _" : c.error);
    }
    EXPECT_EQ(call("island", "phone_relay_status").body, status(false, "", false));
    EXPECT_EQ(settings_events(), 0u);
    EXPECT_FALSE(std::filesystem::exists(env.home.data() / "settings.json"));
}

TEST_F(RelayCommands, AddressIsStoredInItsNormalForm) {
    struct Case {
        bool enabled;
        std::string url, stored;
    };
    const std::vector<Case> cases = {
        {false, "", ""},
        {false, "  wss://relay.test:443/ ", "wss://relay.test"},
        {true, "wss://relay.test:8443", "wss://relay.test:8443"},
        {true, "ws://127.0.0.1:80", "ws://127.0.0.1"},
        {false, "ws://[::1]:9000", "ws://[::1]:9000"},
    };
    store_key(k_key);
    std::size_t events = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto reply = call("settings", "phone_relay_set", {{"enabled", c.enabled}, {"url", c.url}});
        // The link does not run, so no relay task is started.
        EXPECT_EQ(reply.body, status(c.enabled, c.stored, true));
        EXPECT_EQ(settings_events(), ++events);
        auto saved = json::Json::parse(test::read_text(env.home.data() / "settings.json"));
        EXPECT_EQ(saved["phoneRelay"], c.enabled);
        EXPECT_EQ(saved["phoneRelayUrl"], c.stored);
        EXPECT_NE(log().find(c.enabled ? "phone link: relay on" : "phone link: relay off"), std::string::npos);
    }
}

TEST_F(RelayCommands, NewKeyGoesToRelayPhonesAndAClearedKeyTurnsTheRelayOff) {
    Phone relay_phone(*link->hub(), env.runtime.io(), true);
    Phone lan_phone(*link->hub(), env.runtime.io(), false);
    auto set = call("settings", "phone_relay_set_access", {{"access", "  " + k_key + "\n"}});
    EXPECT_EQ(set.body, status(false, "", true));
    EXPECT_EQ(link->secrets().get(access_secret), k_key);
    EXPECT_EQ(relay_phone.lines(), R"({"type":"relayAccess","access":")" + k_key + "\"}");
    EXPECT_EQ(lan_phone.lines(), "");
    EXPECT_NE(log().find("phone link: relay access key changed, 1 phone(s) told"), std::string::npos) << log();
    EXPECT_EQ(settings_events(), 0u);

    ASSERT_EQ(call("settings", "phone_relay_set", {{"enabled", true}, {"url", "wss://relay.test"}}).body,
              status(true, "wss://relay.test", true));
    auto cleared = call("settings", "phone_relay_set_access", {{"access", ""}});
    EXPECT_EQ(cleared.body, status(false, "wss://relay.test", false));
    EXPECT_FALSE(link->secrets().get(access_secret).has_value());
    EXPECT_EQ(relay_phone.lines(), "");
    EXPECT_EQ(settings_events(), 2u);
    auto saved = json::Json::parse(test::read_text(env.home.data() / "settings.json"));
    EXPECT_EQ(saved["phoneRelay"], false);
}

}  // namespace
}  // namespace pimu::phone_link
