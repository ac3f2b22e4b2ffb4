#include "app/services_address.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/program.hpp"
#include "support/temp_home.hpp"
#include "support/tree_paths.hpp"

using pimu::app::endpoints_at;
using pimu::app::services_endpoints;

TEST(ServicesAddress, TakesOnlyAPlainLoopbackAddressWithAPort) {
    struct Case {
        const char* address;
        bool taken;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8080", true},
        {"http://127.0.0.1:1", true},
        {"http://127.0.0.1:65535", true},
        {"http://[::1]:4000", true},
        {"http://127.0.0.1", false},
        {"http://127.0.0.1:", false},
        {"http://127.0.0.1:0", false},
        {"http://127.0.0.1:65536", false},
        {"http://127.0.0.1:080", false},
        {"http://127.0.0.1:80/", false},
        {"http://127.0.0.1:80/v6", false},
        {"http://127.0.0.1:80@evil.example", false},
        {"http://127.0.0.1.evil.example:80", false},
        {"https://127.0.0.1:443", false},
        {"http://localhost:80", false},
        {"http://10.0.0.1:80", false},
        {"https://api.vercel.com", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        auto where = endpoints_at(c.address);
        ASSERT_EQ(where.has_value(), c.taken) << (where ? where->vercel : where.error());
        if (!where)
            continue;
        for (const auto* base :
             {&where->calcom, &where->notion, &where->resend, &where->vercel, &where->stripe, &where->github})
            EXPECT_EQ(*base, c.address);
    }
    EXPECT_EQ(endpoints_at("http://127.0.0.1:80/").error(),
              "--services-address \"http://127.0.0.1:80/\" is refused: it must be http://127.0.0.1:<port> or "
              "http://[::1]:<port>, with no path");
}

TEST(ServicesAddress, ReadsTheOptionInEitherFormAndOnlyInATestBuild) {
    const std::string stand_in = "http://127.0.0.1:9000";
    using Args = std::vector<std::string>;
    struct Case {
        Args args;
        bool accepted;
        const char* outcome;  // "none", "stand-in", or the error
    };
    const Case cases[] = {
        {{"pimu"}, true, "none"},
        {{"pimu", "--shortcut", "toggle"}, true, "none"},
        {{"pimu"}, false, "none"},
        {{"pimu", "--services-address=" + stand_in}, true, "stand-in"},
        {{"pimu", "--services-address", stand_in}, true, "stand-in"},
        {{"pimu", "--services-address=" + stand_in},
         false,
         "--services-address is only accepted by a build made with its tests"},
        {{"pimu", "--services-address"},
         true,
         "--services-address \"\" is refused: it must be http://127.0.0.1:<port> or http://[::1]:<port>, with no "
         "path"},
        {{"pimu", "--services-address=" + stand_in, "--services-address=" + stand_in},
         true,
         "--services-address is given more than once"},
        // The program's own name is never read as the option.
        {{"--services-address=" + stand_in}, true, "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args) + (c.accepted ? " (test build)" : ""));
        auto asked = services_endpoints(c.args, c.accepted);
        if (!asked) {
            EXPECT_EQ(asked.error(), c.outcome);
            continue;
        }
        if (!*asked) {
            EXPECT_STREQ(c.outcome, "none");
            continue;
        }
        EXPECT_STREQ(c.outcome, "stand-in");
        EXPECT_EQ((*asked)->vercel, stand_in);
        EXPECT_EQ((*asked)->github, stand_in);
        EXPECT_EQ((*asked)->notion_home, pimu::integrations::Endpoints{}.notion_home);
    }
}

// The program itself stops at once, before it shows or asks anything, when the value is refused.
TEST(ServicesAddress, TheProgramRefusesAnAddressOffThisMachineAndDoesNotStart) {
    pimu::test::TempHome home;
    const auto program = std::filesystem::path(pimu::test::binary_dir()) / "pimu";
    ASSERT_TRUE(std::filesystem::exists(program));
    const auto output = home.path() / "pimu.out";
    pimu::test::Program pimu({program.string(), "--services-address=https://api.vercel.com"},
                             {.output = output, .env = {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}});
    EXPECT_EQ(pimu.wait(std::chrono::seconds(60)), 2);
    EXPECT_EQ(pimu::test::read_text(output),
              "Pimu cannot start: --services-address \"https://api.vercel.com\" is refused: it must be "
              "http://127.0.0.1:<port> or http://[::1]:<port>, with no path\n");
    EXPECT_FALSE(std::filesystem::exists(home.data() / "settings.json"));
}
