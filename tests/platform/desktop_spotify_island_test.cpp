// The Spotify pill and card in the program's own start-up on the GTK shell, under Xvfb and openbox,
// with the MPRIS test player (tests/integrations/mpris_test_player.py) owning Spotify's player
// name on a private session bus. The watcher reads the player and the island page shows its track
// on the pill and on the card; the card's play button, pressed in the page, reaches the player,
// and the card follows the player's answer.
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "platform/linux/mpris_player.hpp"
#include "support/child_lines.hpp"
#include "support/desktop/program_on_shell.hpp"
#include "support/desktop/shell_thread.hpp"
#include "support/env_scope.hpp"
#include "support/program.hpp"
#include "support/session_bus.hpp"
#include "support/temp_home.hpp"
#include "support/tree_paths.hpp"
#include "support/wait.hpp"
#include "support/x_session.hpp"

using namespace std::chrono_literals;
namespace gtk = pimu::platform::gtk;
namespace test = pimu::test;

namespace {

constexpr auto kLimit = 60s;
const std::string kPlayer = test::source_dir() + "/tests/integrations/mpris_test_player.py";
const std::string kPill = R"(.view-overview.on .side-pill[data-pill="integration_spotify"])";
const std::string kCard = ".view-overview .service-card.on";

}  // namespace

class DesktopSpotifyIsland : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::XSession::installed())
            GTEST_SKIP() << "Xvfb is not installed";
        ASSERT_FALSE(bus.address().empty());
        env.set("DBUS_SESSION_BUS_ADDRESS", bus.address());
        // Open, on the assistant's pill, with Spotify among the integrations.
        test::write_text(home.data() / "settings.json", R"({"keepOpen": true, "mainPill": "integration_claude",)"
                                                        R"( "activeIntegrations": ["integration_spotify"]})");
        x.emplace(test::XSession::Options{.width = 1920, .height = 1080});
        player.emplace(std::vector<std::string>{"/usr/bin/python3", kPlayer, "spotify"},
                       test::Program::Options{.piped = true});
        lines.emplace(player->out());
        ASSERT_TRUE(lines->until("\"ready\"").has_value());

        program.extend_desktop = [](pimu::app::DesktopParts& desktop) {
            desktop.media_player = pimu::platform::linux_desktop::make_mpris_player();
        };
        auto started = gtk_thread.start({}, program.body());
        ASSERT_TRUE(started) << started.error();
        shell = *started;
        ASSERT_TRUE(test::wait_until([&] { return program.app && pimu::is_ready(*program.app); }, kLimit));
    }

    void TearDown() override {
        if (shell && !gtk_thread.stop())
            ADD_FAILURE() << "start-up did not return after the main loop ended";
    }

    // The value of `script` in the island's page, as JSON text.
    std::string evaluate(std::string script) {
        auto result = std::make_shared<std::promise<std::string>>();
        shell->evaluate("island", std::move(script), [result](std::expected<std::string, std::string> r) {
            result->set_value(r ? *r : "error: " + r.error());
        });
        auto future = result->get_future();
        return future.wait_for(20s) == std::future_status::ready ? future.get() : "no answer";
    }
    // Waits until `script` gives `want` in the island's page; says what it gave last otherwise.
    ::testing::AssertionResult page_says(const std::string& script, const std::string& want) {
        std::string got;
        if (test::wait_until([&] { return (got = evaluate(script)) == want; }, kLimit))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << script << " gave " << got;
    }
    static std::string text_of(const std::string& selector) {
        return "(() => { const n = document.querySelector('" + selector + "'); return n ? n.textContent : null; })()";
    }

    test::TempHome home;
    test::EnvScope env;
    test::SessionBus bus;
    std::optional<test::XSession> x;
    std::optional<test::Program> player;
    std::optional<test::ChildLines> lines;
    test::ProgramOnShell program;
    test::ShellThread gtk_thread;
    gtk::GtkShell* shell = nullptr;
};

TEST_F(DesktopSpotifyIsland, TheCardShowsThePlayersTrackAndItsPlayButtonReachesThePlayer) {
    // The pill takes the track's title from the watcher's first reading.
    ASSERT_TRUE(page_says(text_of(kPill + " .side-name .rest"), "\"Rainy Jazz\""));
    // A click on the pill brings its card forward.
    evaluate("document.querySelector('" + kPill + "').click(), true");
    ASSERT_TRUE(page_says(text_of(kCard + " .sp-title"), "\"Rainy Jazz\""));
    EXPECT_TRUE(page_says(text_of(kCard + " .sp-sub"), "\"Tavi Orlen, Mo Kest · Night Rooms\""));
    EXPECT_TRUE(page_says("document.querySelector('" + kCard + " .sp-play').getAttribute('aria-label')", "\"Play\""));

    evaluate("document.querySelector('" + kCard + " .sp-play').click(), true");
    EXPECT_TRUE(lines->until("\"PlayPause\"").has_value());
    // The player plays now, and the card says what its button does next.
    EXPECT_TRUE(page_says("document.querySelector('" + kCard + " .sp-play').getAttribute('aria-label')", "\"Pause\""));
}
