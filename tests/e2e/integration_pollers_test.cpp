// The pollers in the whole program: start-up with a temporary HOME whose settings turn Vercel and
// n8n on, both keys stored, and every service address on one loopback stand-in. The pollers' clock
// runs ten times as fast as real time (app::Options::poll_clock_rate): the Vercel poller fetches at
// 0.5 s instead of 5 s (its first deployment is only noted) and every 3 s instead of 30 s; a new
// failed deployment reaches the island as an update with its notification. A key cleared from the
// settings window stops that poller's requests while n8n's go on. GitHub's pulse task, woken by
// refresh_integration, turns a failed default branch into an alert for the island. A poller whose
// pill is off, whose key is missing or that Pimu's pause holds waits for the command that ends that,
// and asks its service again once it came.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/app.hpp"
#include "core/secrets.hpp"
#include "platform/headless/shell.hpp"
#include "support/service_stand_in.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using pimu::test::ServiceStandIn;
using pimu::test::TempHome;
using pimu::test::wait_until;

namespace {

// The pollers' clock against real time: the periods below are the pollers' own.
constexpr double k_poll_clock_rate = 10;

constexpr std::string_view k_vercel = "/v6/deployments?limit=5";
constexpr std::string_view k_n8n = "/api/v1/executions?limit=1&includeData=false";

std::size_t count(const std::vector<std::string>& targets, std::string_view target) {
    return static_cast<std::size_t>(std::count(targets.begin(), targets.end(), target));
}

// Vercel's and n8n's keys stored as the settings window stores them, n8n's address the stand-in's.
void store_vercel_and_n8n_keys(const ServiceStandIn& service) {
    auto store = pimu::secrets::Store::open(pimu::secrets::secrets_path());
    ASSERT_TRUE(store->write_secret("vercel-token", "vc-token").has_value());
    ASSERT_TRUE(store->write_secret("n8n-api-key", "n8n-key").has_value());
    ASSERT_TRUE(store->write_secret("n8n-url", service.base()).has_value());
}

// The program's options with the pollers' clock sped up.
pimu::app::Options fast_polls() {
    pimu::app::Options options;
    options.poll_clock_rate = k_poll_clock_rate;
    return options;
}

// The whole program on the headless shell, on a thread of its own; it quits when the test ends,
// whether the test passed or not.
class RunningProgram {
public:
    RunningProgram(pimu::platform::headless::Shell& shell, pimu::app::Options options) : m_shell(shell) {
        // The hook program is not beside the test binaries, and a pre-warm would outlive the HOME.
        for (auto step : {"install the hook program", "claude_code::prewarm"})
            options.supplied.emplace(step, [](pimu::app::Context&) -> std::expected<void, std::string> { return {}; });
        options.on_running = [this](pimu::platform::Shell&) { m_running.set_value(); };
        m_thread = std::thread(
            [this, options = std::move(options)]() mutable { pimu::app::run_app(m_shell, std::move(options)); });
    }
    ~RunningProgram() {
        m_shell.quit();
        m_thread.join();
    }
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    [[nodiscard]] bool started() { return m_running.get_future().wait_for(60s) == std::future_status::ready; }

private:
    pimu::platform::headless::Shell& m_shell;
    std::promise<void> m_running;
    std::thread m_thread;
};

}  // namespace

TEST(IntegrationPollersProgram, ANewFailedDeploymentReachesTheIslandAndAClearedKeyStopsItsPoller) {
    TempHome home;
    ServiceStandIn service;
    service.script(std::string(k_vercel), 200, R"({"deployments":[{"uid":"d1","name":"web","state":"READY"}]})");
    pimu::test::write_text(home.data() / "settings.json",
                           R"({"activeIntegrations": ["integration_vercel", "integration_n8n"]})");
    store_vercel_and_n8n_keys(service);

    pimu::platform::headless::Shell shell;
    shell.add_window("island");
    shell.add_window("settings");
    auto options = fast_polls();
    options.endpoints.calcom = options.endpoints.notion = options.endpoints.resend = options.endpoints.vercel =
        options.endpoints.stripe = service.base();
    RunningProgram program(shell, std::move(options));
    ASSERT_TRUE(program.started());

    // The first fetch: the newest deployment is noted, not announced.
    auto first = shell.wait_for_event("integration", 60s);
    ASSERT_TRUE(first);
    EXPECT_EQ(Json::parse(first->payload_json)["event"], nullptr);
    EXPECT_EQ(first->target, "island");
    const auto seen = shell.events().size();

    service.script(
        std::string(k_vercel), 200,
        R"({"deployments":[{"uid":"d2","name":"web","state":"ERROR"},{"uid":"d1","name":"web","state":"READY"}]})");
    std::optional<Json> announced;
    ASSERT_TRUE(wait_until(
        [&] {
            const auto events = shell.events();
            for (std::size_t i = seen; i < events.size(); ++i) {
                const auto& e = events[i];
                auto payload = Json::parse(e.payload_json);
                if (e.event == "integration" && payload["id"] == "integration_vercel" && !payload["event"].is_null())
                    announced = payload;
            }
            return announced.has_value();
        },
        90s));
    EXPECT_EQ(
        announced->dump(),
        R"({"id":"integration_vercel","data":{"deployments":[)"
        R"({"id":"d2","projectName":"web","url":"","state":"ERROR","createdAt":0.0,"commitMessage":null,"branch":null},)"
        R"({"id":"d1","projectName":"web","url":"","state":"READY","createdAt":0.0,"commitMessage":null,"branch":null}]},)"
        R"("error":null,"event":{"success":false,"label":"web","detail":null}})");

    // The key cleared as the settings window clears it: n8n's poller (every 15 s) goes on asking
    // while a whole Vercel period (30 s) passes without a Vercel request.
    auto cleared = shell.invoke("settings", "secret_clear", R"({"key":"vercel-token"})");
    ASSERT_EQ(cleared.wait_for(30s), std::future_status::ready);
    const auto targets = service.targets();
    const auto vercel = count(targets, k_vercel);
    const auto n8n = count(targets, k_n8n);
    ASSERT_TRUE(wait_until([&] { return count(service.targets(), k_n8n) >= n8n + 3; }, 120s));
    EXPECT_EQ(count(service.targets(), k_vercel), vercel);
}

TEST(IntegrationPollersProgram, AFailedDefaultBranchReachesTheIslandAsAnAlert) {
    TempHome home;
    ServiceStandIn github;
    github.script("/graphql", 200, pimu::test::github_pulse_answer("SUCCESS"));
    github.script("/user", 200, R"({"public_repos":3})");
    pimu::test::write_text(home.data() / "settings.json", R"({"activeIntegrations": ["integration_github"]})");
    {
        auto store = pimu::secrets::Store::open(pimu::secrets::secrets_path());
        ASSERT_TRUE(store->write_secret("github-token", "ghp-test").has_value());
    }

    pimu::platform::headless::Shell shell;
    shell.add_window("island");
    auto options = fast_polls();
    options.endpoints.github = github.base();
    RunningProgram program(shell, std::move(options));
    ASSERT_TRUE(program.started());

    // The first pulse (10 s after start) is only stored: a first result raises nothing.
    auto snapshot_with_pulse = [&](const char* ci) {
        for (const auto& e : shell.events()) {
            auto payload = Json::parse(e.payload_json);
            if (e.event == "integration" && payload["id"] == "integration_github" &&
                payload["data"].contains("pulse") && payload["data"]["pulse"]["mainCI"][0]["ci"] == ci)
                return true;
        }
        return false;
    };
    ASSERT_TRUE(wait_until([&] { return snapshot_with_pulse("success"); }, 90s));
    github.script("/graphql", 200, pimu::test::github_pulse_answer("FAILURE"));
    auto refreshed = shell.invoke("island", "refresh_integration", R"({"id":"integration_github"})");
    ASSERT_EQ(refreshed.wait_for(30s), std::future_status::ready);
    auto alerts = shell.wait_for_event("github-alerts", 60s);
    ASSERT_TRUE(alerts);
    EXPECT_EQ(alerts->target, "island");
    EXPECT_EQ(alerts->payload_json, R"([{"kind":"mainFailed","repo":"me/app"}])");
    EXPECT_TRUE(snapshot_with_pulse("failure"));
}

// Vercel's poller held back each way a user can hold it (its pill off, Pimu paused, its key cleared),
// each ended by the command the pages send: its requests start again. n8n's poller, on all along,
// tells that Vercel's first ticks have passed before its pill is turned on.
TEST(IntegrationPollersProgram, AHeldBackPollerAsksAgainOnceTheCommandThatHeldItIsUndone) {
    TempHome home;
    ServiceStandIn service;
    service.script(std::string(k_vercel), 200, R"({"deployments":[{"uid":"d1","name":"web","state":"READY"}]})");
    pimu::test::write_text(home.data() / "settings.json", R"({"activeIntegrations": ["integration_n8n"]})");
    store_vercel_and_n8n_keys(service);

    pimu::platform::headless::Shell shell;
    shell.add_window("island");
    shell.add_window("settings");
    auto options = fast_polls();
    options.endpoints.vercel = service.base();
    RunningProgram program(shell, std::move(options));
    ASSERT_TRUE(program.started());

    auto vercel = [&] { return count(service.targets(), k_vercel); };
    auto logged = [&](std::string_view line) {
        return pimu::test::read_text(home.data() / "pimu.log").find(line) != std::string::npos;
    };
    auto invoke = [&](const char* window, const char* command, const char* args) {
        auto answer = shell.invoke(window, command, args);
        ASSERT_EQ(answer.wait_for(30s), std::future_status::ready) << command;
        const auto reply = answer.get();
        EXPECT_NE(reply.kind, pimu::platform::Reply::Kind::Error) << command << ": " << reply.body;
    };

    // Two n8n periods: Vercel's first tick (0.5 s) has found its pill off.
    ASSERT_TRUE(wait_until([&] { return count(service.targets(), k_n8n) >= 2; }, 60s));
    EXPECT_EQ(vercel(), 0u);
    invoke("settings", "save_settings",
           R"({"settings": {"activeIntegrations": ["integration_n8n", "integration_vercel"]}})");
    ASSERT_TRUE(wait_until([&] { return vercel() >= 1; }, 60s)) << "its pill turned on";

    struct Hold {
        const char* line;
        std::function<void()> hold, release;
    };
    const std::vector<Hold> holds = {
        {"integrations: integration_vercel fetches nothing while Pimu is paused",
         [&] { invoke("island", "set_paused", R"({"paused": true})"); },
         [&] { invoke("island", "set_paused", R"({"paused": false})"); }},
        {"integrations: integration_vercel fetches nothing while its key is not stored",
         [&] { invoke("settings", "secret_clear", R"({"key": "vercel-token"})"); },
         [&] { invoke("settings", "secret_set", R"({"key": "vercel-token", "value": "vc-token"})"); }},
    };
    for (const auto& h : holds) {
        SCOPED_TRACE(h.line);
        h.hold();
        ASSERT_TRUE(wait_until([&] { return logged(h.line); }, 60s));
        const auto asked = vercel();
        h.release();
        ASSERT_TRUE(wait_until([&] { return vercel() > asked; }, 60s));
    }
}
