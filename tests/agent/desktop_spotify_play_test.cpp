// spotify_play against a stand-in Spotify (tests/agent/spotify_stand_in.py, GTK over a private
// session bus and its accessibility bus, under Xvfb and openbox). The stand-in is the `spotify`
// program on PATH; the tool starts it again with the search address, the running one takes the
// address over the session bus, shows its results as list rows with Play buttons, and writes down
// which button was pressed.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include <nlohmann/json.hpp>

#include "agent/dispatcher.hpp"
#include "integrations/spotify_mac.hpp"
#include "support/desktop/accessible_desktop.hpp"
#include "support/program.hpp"
#include "support/temp_home.hpp"
#include "support/tree_paths.hpp"
#include "support/wait.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace pimu::agent {
namespace {

constexpr auto kLimit = 60s;
const fs::path kStandIn = fs::path(test::source_dir()) / "tests/agent/spotify_stand_in.py";

struct SpotifyStandIn : test::AccessibleDesktop {
    void SetUp() override {
        AccessibleDesktop::SetUp();
        if (stopped())
            return;
        fs::create_directories(bin);
        fs::create_symlink(kStandIn, bin / "spotify");
        env.set("SPOTIFY_STAND_IN_LOG", log.string());
        env.set("SPOTIFY_STAND_IN_ROWS", rows.string());
        test::write_text(log, "");
    }

    // The search results, as [title, artist] pairs.
    void set_rows(const std::vector<std::pair<std::string, std::string>>& list) {
        auto pairs = nlohmann::json::array();
        for (const auto& [title, artist] : list)
            pairs.push_back(nlohmann::json::array({title, artist}));
        test::write_text(rows, pairs.dump());
    }

    // Spotify installed and running, its window shown.
    void start_spotify() {
        const char* path = std::getenv("PATH");
        env.set("PATH", bin.string() + ":" + (path ? path : ""));
        spotify.emplace(std::vector<std::string>{(bin / "spotify").string()}, agent.home.path() / "stand-in.out");
        ASSERT_TRUE(test::wait_until([&] { return !records("shown").empty(); }, kLimit))
            << test::read_text(agent.home.path() / "stand-in.out");
    }

    // The values of the stand-in's records of this kind, in order.
    std::vector<nlohmann::json> records(const std::string& kind) {
        std::vector<nlohmann::json> out;
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);) {
            auto record = nlohmann::json::parse(line, nullptr, false);
            if (record.is_object() && record.contains(kind))
                out.push_back(record[kind]);
        }
        return out;
    }

    ToolResult play(const std::string& query) {
        return run_computer_tool(agent.app, "spotify_play", {{"query", query}});
    }

    fs::path bin = agent.home.path() / "bin";
    fs::path log = agent.home.path() / "stand-in.log";
    fs::path rows = agent.home.path() / "rows.json";
    std::optional<test::Program> spotify;
};

TEST_F(SpotifyStandIn, PressesThePlayButtonOfTheBestResult) {
    set_rows({{"Rainy Mood", "Calm Sounds"}, {"Rainy Day Jazz", "Tavi Orlen"}, {"Techno Storm", "Mo Kest"}});
    start_spotify();
    EXPECT_EQ(play("rainy jazz"), ToolResult::ok("Playing “Rainy Day Jazz” on Spotify."));
    EXPECT_EQ(records("opened"), std::vector<nlohmann::json>{"spotify:search:rainy%20jazz"});
    ASSERT_TRUE(test::wait_until([&] { return !records("pressed").empty(); }, kLimit));
    EXPECT_EQ(records("pressed"), std::vector<nlohmann::json>{"Rainy Day Jazz"});
}

// Queries that look like options, hold address characters or quotes reach Spotify as one search
// address; a query whose words match no row plays the first row of the results column (right of
// the side bar), never a side bar row.
TEST_F(SpotifyStandIn, HostileQueriesStayOneSearchAddress) {
    set_rows({{"First Result", "Lu Ferra"}, {"Second Result", "Lu Ferra"}});
    start_spotify();
    struct Case {
        std::string query, address;
    };
    std::vector<nlohmann::json> addresses;
    for (const auto& c : std::vector<Case>{
             {"--help", "spotify:search:--help"},
             {"x y&z", "spotify:search:x%20y%26z"},
             {"\"quoted\" 'song'; rm -rf ~", "spotify:search:%22quoted%22%20%27song%27%3B%20rm%20-rf%20~"},
             {"spotify:user:someone", "spotify:search:spotify%3Auser%3Asomeone"}}) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(play(c.query), ToolResult::ok("Playing “First Result” on Spotify."));
        addresses.push_back(c.address);
        ASSERT_TRUE(test::wait_until([&] { return records("opened").size() == addresses.size(); }, kLimit));
        EXPECT_EQ(records("opened"), addresses);
    }
    ASSERT_TRUE(test::wait_until([&] { return records("pressed").size() == addresses.size(); }, kLimit));
    for (const auto& pressed : records("pressed"))
        EXPECT_EQ(pressed, "First Result");
}

TEST_F(SpotifyStandIn, WithoutResultRowsTheAnswerSaysSo) {
    set_rows({});
    start_spotify();
    EXPECT_EQ(play("rainy jazz"), ToolResult::ok("Opened Spotify on “rainy jazz”, but couldn't find a song to play."));
    EXPECT_EQ(records("opened"), std::vector<nlohmann::json>{"spotify:search:rainy%20jazz"});
    EXPECT_TRUE(records("pressed").empty());
}

TEST_F(SpotifyStandIn, WithoutSpotifyNothingStarts) {
    if (spotify_mac::is_installed())
        GTEST_SKIP() << "Spotify is installed on this machine";
    set_rows({{"Rainy Day Jazz", "Tavi Orlen"}});
    EXPECT_EQ(play("rainy jazz"), ToolResult::ok("Opened Spotify on “rainy jazz”, but couldn't find a song to play."));
    EXPECT_EQ(test::read_text(log), "");
}

}  // namespace
}  // namespace pimu::agent
