// Program lookup, the Codex candidates and the plan usage read through a scripted `codex`.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/flags.hpp"
#include "island/codex_plan.hpp"
#include "support/env_scope.hpp"
#include "support/fake_cli.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pimu::test::FakeCli;
using pimu::test::TempHome;
using Json = nlohmann::json;

namespace {

void make_executable(const fs::path& file, mode_t mode = 0755) {
    pimu::test::write_text(file, "#!/bin/sh\n");
    ::chmod(file.c_str(), mode);
}

}  // namespace

TEST(CompareVersionNames, OrdersAsNodeVersionsAreOrdered) {
    struct Case {
        const char* a;
        const char* b;
        bool a_newer;
    };
    const Case cases[] = {
        {"v22.11.0", "v20.3.1", true},
        {"v20.10.0", "v20.9.0", true},
        {"v20.1", "v20", true},  // the longer list is newer
        {"v20", "v20.1", false},
        {"v20.1", "v20.1", false},
        {"v10", "va", false},                                          // a number is below a text
        {"abc", "ab", true},                                           // a longer text is above its prefix
        {"v99999999999999999999999", "v18446744073709551615", false},  // saturates: equal
        {"v99999999999999999999999", "v18446744073709551614", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(pimu::agents::compare_version_names(c.a, c.b), c.a_newer);
    }
}

TEST(CommandSearchPath, SkipsRelativePathEntries) {
    TempHome home;
    pimu::test::EnvScope env;
    fs::path work = home.path() / "work";
    make_executable(work / "pimu-tool");
    make_executable(home.path() / "abs" / "pimu-tool");
    fs::current_path(work);
    // ".", "" and "sub" would all find the program in the working folder.
    env.set("PATH", ".::sub:" + (home.path() / "abs").string());
    EXPECT_EQ(pimu::codex_plan::command_search_path("pimu-tool"), home.path() / "abs" / "pimu-tool");
    env.set("PATH", ".");
    EXPECT_EQ(pimu::codex_plan::command_search_path("pimu-tool"), std::nullopt);
    fs::current_path("/");
}

TEST(FindCodexBinary, ListsCandidatesInOrderOfPreference) {
    TempHome home;
    pimu::test::EnvScope env;
    const fs::path local = home.path() / ".local/bin/codex";
    const fs::path nvm = home.path() / ".nvm/versions/node";
    make_executable(local);
    make_executable(home.path() / ".volta/bin/codex", 0644);  // not executable: dropped
    for (const char* v : {"v18.20.4", "v22.11.0", "v20.18.0"})
        make_executable(nvm / v / "bin/codex");
    fs::create_directories(nvm / "v23.0.0");  // a version without codex
    env.set("PATH", "/usr/bin:/bin");

    // ~/.local/bin is searched and listed: the same path twice.
    std::vector<fs::path> want = {local, local, nvm / "v22.11.0/bin/codex", nvm / "v20.18.0/bin/codex",
                                  nvm / "v18.20.4/bin/codex"};
    auto got = pimu::agents::find_codex_binary();
    // /opt/homebrew/bin and /usr/local/bin belong to the machine; leave out what they add.
    std::erase_if(got, [](const fs::path& p) { return !p.string().starts_with("/tmp"); });
    EXPECT_EQ(got, want);
    EXPECT_EQ(pimu::agents::locate_codex(), local);

    fs::remove(local);
    EXPECT_EQ(pimu::agents::locate_codex(), nvm / "v22.11.0/bin/codex");
}

class PlanUsage : public ::testing::Test {
protected:
    void SetUp() override {
        pimu::PAUSED = false;
        pimu::codex_plan::READ_RUNNING = false;
    }

    TempHome home;
    FakeCli codex{home, "codex", "fake_codex.py"};
    // A tool that never answers is given up on after `timing`; an answer is awaited as long as a
    // busy machine needs to start the stand-in tool (the wait ends as soon as the answer comes).
    const pimu::codex_plan::Timing timing{.reply_wait = 3s};
    const pimu::codex_plan::Timing patient{.reply_wait = 120s};
};

TEST_F(PlanUsage, ReadsPastLogLinesAndTheFirstReplyAndKillsTheTool) {
    codex.scenario(Json::array({
        {{"read_lines", 3}},
        {{"out", "starting app server"}},
        {{"out", {{"id", 1}, {"result", {{"userAgent", "x"}}}}}},
        {{"out", {{"id", "2"}, {"result", "an id that is a text is not the reply"}}}},
        {{"out",
          {{"id", 2},
           {"result",
            {{"rateLimits", {{"primary", {{"usedPercent", 42}}}}}, {"other", 1}, {"rateLimitResetCredits", 3}}}}}},
        {{"sleep", 60}},
    }));
    auto start = std::chrono::steady_clock::now();
    auto usage = pimu::codex_plan::read_rate_limits(patient);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 50s);  // killed, not waited for (it sleeps 60 s)
    ASSERT_TRUE(usage);
    EXPECT_EQ(usage->dump(), R"({"rateLimits":{"primary":{"usedPercent":42}},"rateLimitResetCredits":3})");

    EXPECT_EQ(codex.file("stdin.bin"), pimu::codex_plan::REQUEST);
    EXPECT_EQ(pimu::codex_plan::REQUEST.size(), 154u);
    auto starts = codex.records("starts.jsonl");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0]["argv"], Json::array({"app-server"}));
    EXPECT_EQ(starts[0]["path"], codex.bin().string() + ":" + codex.bin().string() + ":/usr/local/bin:/usr/bin:/bin");
    EXPECT_NE(::kill(starts[0]["pid"].get<int>(), 0), 0) << "the tool is still running";
    EXPECT_FALSE(pimu::codex_plan::READ_RUNNING);
}

TEST_F(PlanUsage, FailuresAnswerNothing) {
    struct Case {
        const char* name;
        Json steps;
        std::optional<std::string> want;
    };
    const std::string long_line(262'144, 'x');  // with its line feed one byte too long
    const Case cases[] = {
        {"error reply", Json::array({{{"read_lines", 3}}, {{"out", {{"id", 2}, {"error", {{"message", "no"}}}}}}}),
         R"({"rateLimits":null,"rateLimitResetCredits":null})"},
        {"result not an object", Json::array({{{"read_lines", 3}}, {{"out", {{"id", 2}, {"result", 7}}}}}),
         R"({"rateLimits":null,"rateLimitResetCredits":null})"},
        {"closes early", Json::array({{{"read_lines", 3}}, {{"out", {{"id", 1}, {"result", Json::object()}}}}}),
         std::nullopt},
        {"line too long",
         Json::array({{{"read_lines", 3}},
                      {{"out", long_line}},
                      {{"out", {{"id", 2}, {"result", Json::object()}}}},
                      {{"sleep", 60}}}),
         std::nullopt},
        {"too much in all",
         Json::array({{{"read_lines", 3}},
                      {{"flood", 2'200'000}},
                      {{"out", {{"id", 2}, {"result", Json::object()}}}},
                      {{"sleep", 60}}}),
         std::nullopt},
        {"never answers", Json::array({{{"read_lines", 3}}, {{"sleep", 60}}}), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        codex.scenario(c.steps);
        // A tool that never answers is given up on after a short wait, which may end before a busy
        // machine has started the script at all: the wait then doubles until the script was running.
        const bool never_answers = std::string_view(c.name) == "never answers";
        auto wait = never_answers ? timing : patient;
        std::vector<Json> starts;
        for (int tries = never_answers ? 5 : 1; starts.empty() && tries > 0; --tries, wait.reply_wait *= 2) {
            fs::remove(codex.dir() / "starts.jsonl");
            auto usage = pimu::codex_plan::read_rate_limits(wait);
            EXPECT_EQ(usage ? std::optional(usage->dump()) : std::nullopt, c.want);
            starts = codex.records("starts.jsonl");
        }
        ASSERT_EQ(starts.size(), 1u);
        EXPECT_NE(::kill(starts[0]["pid"].get<int>(), 0), 0) << "the tool is still running";
    }
}

TEST_F(PlanUsage, PausedOrAlreadyReadingAnswersAtOnceWithoutAProcess) {
    codex.scenario(
        Json::array({{{"read_lines", 3}}, {{"sleep", 1}}, {{"out", {{"id", 2}, {"result", Json::object()}}}}}));
    pimu::PAUSED = true;
    EXPECT_EQ(pimu::codex_plan::read_rate_limits(timing), std::nullopt);
    EXPECT_TRUE(codex.records("starts.jsonl").empty());
    pimu::PAUSED = false;

    auto first = std::async(std::launch::async, [this] { return pimu::codex_plan::read_rate_limits(patient); });
    while (codex.records("starts.jsonl").empty())
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(pimu::codex_plan::read_rate_limits(timing), std::nullopt);
    // The second call came back while the first still waits for its answer.
    EXPECT_NE(first.wait_for(0s), std::future_status::ready);
    EXPECT_TRUE(first.get().has_value());
    EXPECT_EQ(codex.records("starts.jsonl").size(), 1u);
}

TEST_F(PlanUsage, WithoutCodexAnswersNothing) {
    fs::remove(codex.program());
    EXPECT_EQ(pimu::codex_plan::read_rate_limits(timing), std::nullopt);
}
