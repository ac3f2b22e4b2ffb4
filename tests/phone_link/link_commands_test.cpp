// The phone link's lifecycle commands through the command table on the headless shell, against the
// real server in a network namespace of the test's own, with a Node phone as the peer.
#include "phone_link/link_commands.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/secrets.hpp"
#include "core/shared.hpp"
#include "island/island.hpp"
#include "phone_link/link.hpp"
#include "support/agent_env.hpp"
#include "support/child_lines.hpp"
#include "support/env_scope.hpp"
#include "support/loopback_net.hpp"
#include "support/program.hpp"
#include "support/tree_paths.hpp"
#include "support/wait.hpp"

namespace pimu::phone_link {
namespace {

using platform::Reply;
using namespace std::chrono_literals;
constexpr auto k_limit = 60s;
// Where the Node script that plays the phone is found, in the source tree and not the build
// directory.
const std::string k_dir = std::string(pimu::test::source_dir()) + "/tests/phone_link/";

class LinkCommands : public ::testing::Test {
protected:
    // The namespace comes first: every thread the application starts is made inside it.
    LinkCommands() : m_own_network(test::enter_loopback_only_network()), env(std::make_unique<test::AgentEnv>()) {
        // Whatever system bus this machine has stays out of reach: nothing is announced beyond the test.
        m_env.set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (env->home.path() / "no-bus").string());
        env->shell.add_window("settings");
        shared = std::make_shared<Shared>(settings::default_settings(), std::make_shared<IslandState>());
        env->app.states().manage(shared);
        commands::register_state<Shared>(env->app.states(), "shared");
        link = manage_link(env->app, shared);
        env->shell.set_invoke_handler(commands::invoke_handler(env->app));
    }
    // The link is stopped while the application it was made with still exists. The explicit reset
    // then ends the application before m_env goes, because m_env is declared after env and would
    // otherwise be destroyed first.
    ~LinkCommands() override {
        link->stop();
        env.reset();
    }
    // The constructor can just record that there is no namespace: GTEST_SKIP returns from the
    // function it stands in and belongs in SetUp, where it also keeps the test body from running.
    void SetUp() override {
        if (!m_own_network)
            GTEST_SKIP() << "no network namespace of our own here";
        if (!test::on_path("node"))
            GTEST_SKIP() << "node is the phone";
    }
    // Sends a command as if from the named window. A command that gives no reply in time becomes
    // an error reply, so the checks fail instead of the test hanging in get().
    Reply call(const std::string& window, const std::string& command, const json::Json& args = json::Json::object()) {
        auto f = env->shell.invoke(window, command, args.dump());
        if (f.wait_for(60s) != std::future_status::ready)
            return Reply::error("<no answer>");
        return f.get();
    }
    // Asks as the island window, which may read the status though it may not change it. A reply
    // that is not JSON makes parse throw, which fails the test.
    json::Json status() { return json::Json::parse(call("island", "phone_link_status").body); }
    std::string secret(std::string_view name) {
        return env->app.states().get_or_make<secrets::Secrets>()->store().read_internal_secret(name).value_or("");
    }
    // Reads the file on disk, not the shared settings in memory, so it proves that the change was
    // really saved.
    [[nodiscard]] bool saved_on() const {
        return json::Json::parse(test::read_text(env->home.data() / "settings.json"))["phoneLink"].get<bool>();
    }
    // "settings-changed" goes to every window at once ("*").
    [[nodiscard]] std::size_t settings_events() const { return env->payloads("settings-changed", "*").size(); }

    // Must stay declared above env: members are initialised in declaration order, whatever the
    // constructor's list says, and the namespace has to be entered before the application starts
    // threads.
    bool m_own_network;
    std::unique_ptr<test::AgentEnv> env;
    test::EnvScope m_env;
    std::shared_ptr<Shared> shared;
    std::shared_ptr<PhoneLink> link;
};

TEST_F(LinkCommands, TurnedOnAndOffFromTheSettingsWindow) {
    json::Json off = json::Json::object();
    off["enabled"] = false;
    off["running"] = false;
    off["port"] = 0;
    off["host"] = "";
    off["name"] = computer_name();
    off["clients"] = 0;
    off["error"] = nullptr;
    off["relayState"] = "off";
    // Compares the whole object, so a field added to or missing from the status fails here too.
    EXPECT_EQ(status(), off);
    auto refused = call("island", "phone_link_set_enabled", {{"enabled", true}});
    EXPECT_EQ(refused.body, "only the settings window may change what the phone can use");
    // The refusal must also have had no effect: nothing was started.
    EXPECT_FALSE(status()["running"]);

    auto on = json::Json::parse(call("settings", "phone_link_set_enabled", {{"enabled", true}}).body);
    EXPECT_EQ(on["enabled"], true);
    EXPECT_EQ(on["running"], true);
    EXPECT_EQ(on["port"], 47821);
    EXPECT_TRUE(saved_on());
    EXPECT_EQ(settings_events(), 1u);

    // The secret is the certificate in hex. Decoding and hashing it gives the fingerprint, which
    // is passed to the phone along with the port.
    auto fp = sha256_hex(hex_decode(secret("phone-link-cert")).value());
    test::Program phone({"node", k_dir + "phone.mjs", "47821", fp}, test::Program::Options{.piped = true});
    test::ChildLines lines(phone.out());
    ASSERT_EQ(lines.next(k_limit), "#connected");
    // The token is read from the store, where turning the link on has put it. The newline ends the
    // message, since the protocol goes line by line.
    std::string hello = R"({"type":"hello","token":")" + secret("phone-link-token") +
                        R"(","v":1,"caps":[]})"
                        "\n";
    ASSERT_EQ(::write(phone.in(), hello.data(), hello.size()), static_cast<ssize_t>(hello.size()));
    ASSERT_TRUE(lines.next(k_limit).value_or("").starts_with(R"({"type":"welcome")"));
    // Polled, so the test does not depend on the count being updated before the phone has its
    // welcome.
    ASSERT_TRUE(test::wait_until([&] { return status()["clients"] == 1; }, k_limit));

    // On again: the link runs on untouched, the setting is saved and announced again.
    auto again = json::Json::parse(call("settings", "phone_link_set_enabled", {{"enabled", true}}).body);
    EXPECT_EQ(again["port"], 47821);
    EXPECT_EQ(again["clients"], 1);
    EXPECT_EQ(settings_events(), 2u);

    auto down = json::Json::parse(call("settings", "phone_link_set_enabled", {{"enabled", false}}).body);
    EXPECT_EQ(down["enabled"], false);
    EXPECT_EQ(down["running"], false);
    EXPECT_EQ(down["port"], 0);
    // Other lines may have reached the phone since the welcome, so this one is searched for and
    // not expected next.
    EXPECT_TRUE(lines.until(R"({"type":"error","code":"closed","message":"the phone link was turned off"})", k_limit));
    EXPECT_FALSE(saved_on());
    // The bus address set by the fixture leads nowhere, so announcing fails. That is logged and,
    // as the connected phone showed, does not keep the link from running.
    auto log = test::read_text(env->home.data() / "pimu.log");
    EXPECT_NE(log.find("phone link: not announced on the local network: "), std::string::npos) << log;

    // Off while off: saved and answered all the same.
    auto still = json::Json::parse(call("settings", "phone_link_set_enabled", {{"enabled", false}}).body);
    EXPECT_EQ(still["running"], false);
    // Two calls turning it on and two turning it off, each announced once; the island's refused
    // call added none.
    EXPECT_EQ(settings_events(), 4u);
}

// A hand-edited settings file may name services that do not exist: a phone is granted the known
// ones only, and with none of those no services at all.
TEST_F(LinkCommands, AServiceListEditedByHandGrantsOnlyKnownServices) {
    // An unknown service, then a known name with a trailing space and one with a capital letter:
    // names must match exactly. The lock is a temporary that ends with this statement, so it is
    // not held during the command below.
    shared->lock_settings()->phoneServices = {"integration_slack", "integration_github ", "Integration_github"};
    ASSERT_EQ(call("settings", "phone_link_set_enabled", {{"enabled", true}}).kind, Reply::Kind::Json);
    auto fp = sha256_hex(hex_decode(secret("phone-link-cert")).value());
    test::Program phone({"node", k_dir + "phone.mjs", "47821", fp}, test::Program::Options{.piped = true});
    test::ChildLines lines(phone.out());
    ASSERT_EQ(lines.next(k_limit), "#connected");
    // Asks for services as well as prefs, so that a missing "services" in the reply is the
    // desktop's decision.
    std::string hello = R"({"type":"hello","token":")" + secret("phone-link-token") +
                        R"(","v":1,"caps":["services","prefs"]})"
                        "\n";
    ASSERT_EQ(::write(phone.in(), hello.data(), hello.size()), static_cast<ssize_t>(hello.size()));
    // With no valid service left, the whole "services" capability is dropped, while "prefs" is
    // still granted.
    EXPECT_EQ(lines.next(k_limit).value_or(""),
              R"({"type":"welcome","v":1,"desktop":")" + computer_name() + R"(","os":"macos","caps":["prefs"]})");
}

}  // namespace
}  // namespace pimu::phone_link
