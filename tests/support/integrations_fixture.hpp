// An application for the integration fetchers: a temporary HOME with the secret store in it, the
// headless shell with an island window that records the "integration" updates, the real runtime,
// and every service's address pointing at one loopback stand-in.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/app_handle.hpp"
#include "core/runtime.hpp"
#include "core/secrets.hpp"
#include "integrations/integrations.hpp"
#include "platform/headless/shell.hpp"
#include "support/service_stand_in.hpp"
#include "support/temp_home.hpp"

namespace pimu::test {

class IntegrationsFixture : public ::testing::Test {
protected:
    void SetUp() override {
        shell.add_window("island");
        integrations::Endpoints where;
        where.calcom = where.notion = where.resend = where.vercel = where.stripe = service.base();
        where.notion_home = "https://notion.test/";
        states->manage(std::make_shared<integrations::Endpoints>(where));
    }
    void TearDown() override { states->clear(); }

    void set_secret(std::string_view name, std::string_view value) {
        ASSERT_TRUE(secrets::app_store(app).write_secret(name, value).has_value()) << name;
    }

    // The "integration" updates sent so far, parsed, oldest first.
    [[nodiscard]] std::vector<nlohmann::ordered_json> updates() const {
        std::vector<nlohmann::ordered_json> out;
        for (const auto& e : shell.events())
            if (e.event == "integration" && e.target == "island")
                out.push_back(nlohmann::ordered_json::parse(e.payload_json));
        return out;
    }
    [[nodiscard]] std::vector<std::string> raw_updates() const {
        std::vector<std::string> out;
        for (const auto& e : shell.events())
            if (e.event == "integration")
                out.push_back(e.payload_json);
        return out;
    }

    TempHome home;
    ServiceStandIn service;
    platform::headless::Shell shell;
    runtime::Runtime runtime;
    std::shared_ptr<States> states = std::make_shared<States>();
    App app{shell, runtime, states};
};

}  // namespace pimu::test
