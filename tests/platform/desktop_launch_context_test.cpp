#include <gio/gio.h>

#include <string>

#include <gtest/gtest.h>

#include "core/procs.hpp"
#include "platform/linux/desktop_entries.hpp"

// A program launched through GIO (an installed application, the browser for a link) gets the
// user's environment, not the variables the program set for itself alone.
TEST(LaunchContext, GivesTheUsersEnvironment) {
    ::unsetenv("PIMU_TEST_OWN");
    ::setenv("PIMU_TEST_USERS", "the user's", 1);
    pimu::procs::set_own_variable("PIMU_TEST_OWN", "ours");
    pimu::procs::set_own_variable("PIMU_TEST_USERS", "ours");
    auto context = pimu::platform::linux_desktop::launch_context();
    char** env = g_app_launch_context_get_environment(context.get());
    EXPECT_EQ(g_environ_getenv(env, "PIMU_TEST_OWN"), nullptr);
    EXPECT_STREQ(g_environ_getenv(env, "PIMU_TEST_USERS"), "the user's");
    g_strfreev(env);
}
