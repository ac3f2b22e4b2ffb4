// The pollers in the whole program: start-up with a temporary HOME whose settings turn Vercel and
// n8n on, both keys stored, and every service address on one loopback stand-in. The Vercel poller
// fetches at 5 s (its first deployment is only noted) and every 30 s; a new failed deployment
// reaches the island as an update with its notification. A key cleared from the settings window
// stops that poller's requests while n8n's go on.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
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

constexpr std::string_view k_vercel = "/v6/deployments?limit=5";
constexpr std::string_view k_n8n = "/api/v1/executions?limit=1&includeData=false";

std::size_t count(const std::vector<std::string>& targets, std::string_view target) {
    return static_cast<std::size_t>(std::count(targets.begin(), targets.end(), target));
}

}  // namespace

TEST(IntegrationPollersProgram, ANewFailedDeploymentReachesTheIslandAndAClearedKeyStopsItsPoller) {
    TempHome home;
    ServiceStandIn service;
    service.script(std::string(k_vercel), 200, R"({"deployments":[{"uid":"d1","name":"web","state":"READY"}]})");
    pimu::test::write_text(home.data() / "settings.json",
                           R"({"activeIntegrations": ["integration_vercel", "integration_n8n"]})");
    {
        auto store = pimu::secrets::Store::open(pimu::secrets::secrets_path());
        ASSERT_TRUE(store->write_secret("vercel-token", "vc-token").has_value());
        ASSERT_TRUE(store->write_secret("n8n-api-key", "n8n-key").has_value());
        ASSERT_TRUE(store->write_secret("n8n-url", service.base()).has_value());
    }

    pimu::platform::headless::Shell shell;
    shell.add_window("island");
    shell.add_window("settings");
    pimu::app::Options options;
    options.endpoints.calcom = options.endpoints.notion = options.endpoints.resend = options.endpoints.vercel =
        options.endpoints.stripe = service.base();
    // The hook program is not beside the test binaries, and a pre-warm would outlive the HOME.
    for (auto step : {"install the hook program", "claude_code::prewarm"})
        options.supplied.emplace(step, [](pimu::app::Context&) -> std::expected<void, std::string> { return {}; });
    std::promise<void> running;
    options.on_running = [&](pimu::platform::Shell&) { running.set_value(); };
    std::thread program([&] { pimu::app::run_app(shell, std::move(options)); });
    struct Quit {
        pimu::platform::headless::Shell& shell;
        std::thread& program;
        ~Quit() {
            shell.quit();
            program.join();
        }
    } quit{shell, program};
    ASSERT_EQ(running.get_future().wait_for(60s), std::future_status::ready);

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
