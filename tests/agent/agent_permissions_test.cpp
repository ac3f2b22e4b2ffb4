// The two permission commands through the command table: what a desktop without the screen tools'
// parts answers (a Wayland session, no display), and the privacy settings there are none of.
// tests/platform/desktop_overlay_test.cpp asks the same of the X11 desktop.
#include <gtest/gtest.h>

#include "pages/commands.hpp"
#include "support/agent_env.hpp"

namespace pimu::agent {
namespace {

using namespace std::chrono_literals;

platform::Reply invoke(test::AgentEnv& env, std::string command, std::string args) {
    env.shell.set_invoke_handler(commands::invoke_handler(env.app));
    auto reply = env.shell.invoke("settings", std::move(command), std::move(args));
    EXPECT_EQ(reply.wait_for(10s), std::future_status::ready);
    return reply.get();
}

TEST(AgentPermissions, NotAvailableWithoutTheScreenToolsParts) {
    test::AgentEnv env;
    auto r = invoke(env, "mac_permissions", "{}");
    EXPECT_EQ(r.kind, platform::Reply::Kind::Json);
    EXPECT_EQ(r.body, R"({"supported":true,"accessibility":false,"screenRecording":false})");
}

TEST(AgentPermissions, OpeningPrivacySettingsOnlySaysThereAreNone) {
    struct Case {
        const char* kind;
        const char* line;
    };
    for (auto c : {Case{"screen", "agent: no screen recording privacy settings to open on this system"},
                   Case{"automation", "agent: no automation privacy settings to open on this system"},
                   Case{"x\nagent: forged", "agent: no accessibility privacy settings to open on this system"}}) {
        test::AgentEnv env;
        auto r = invoke(env, "mac_open_privacy", nlohmann::json{{"kind", c.kind}}.dump());
        EXPECT_EQ(r.kind, platform::Reply::Kind::Json) << c.kind;
        EXPECT_EQ(r.body, "null");
        auto log = test::read_text(env.home.data() / "pimu.log");
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        EXPECT_EQ(log.find("forged"), std::string::npos) << log;  // the page's text stays out of the log
    }
}

}  // namespace
}  // namespace pimu::agent
