// A desktop whose programs can be read and driven over AT-SPI: a private session bus with its
// accessibility bus, Xvfb with openbox at 1600×900, and an agent whose application reads the
// accessible tree and sends input through XTest. Fixtures derive from it and add what they drive.
#pragma once

#include <gtest/gtest.h>

#include <optional>

#include "platform/linux/atspi_accessibility.hpp"
#include "platform/linux/xdo_input.hpp"
#include "support/agent_env.hpp"
#include "support/env_scope.hpp"
#include "support/session_bus.hpp"
#include "support/x_session.hpp"

namespace pimu::test {

struct AccessibleDesktop : ::testing::Test {
    void SetUp() override {
        if (!XSession::installed())
            GTEST_SKIP() << "Xvfb is not installed";
        ASSERT_FALSE(bus.address().empty());
        env.set("DBUS_SESSION_BUS_ADDRESS", bus.address());
        x.emplace(XSession::Options{.width = 1600, .height = 900});
        // The programs under test speak to the accessibility bus of the session bus above.
        env.set("NO_AT_BRIDGE", std::nullopt);
        env.set("GTK_A11Y", std::nullopt);
        auto& states = agent.app.states();
        states.manage<platform::Accessibility>(platform::atspi::make_accessibility());
        states.manage<platform::Input>(platform::x11::make_input());
    }

    // True when SetUp stopped short (skipped or failed): a derived SetUp returns at once.
    static bool stopped() { return IsSkipped() || HasFatalFailure(); }

    SessionBus bus;
    EnvScope env;
    std::optional<XSession> x;
    AgentEnv agent;
};

}  // namespace pimu::test
