// What a phone may see: the feature switches, the chat models and the service choice through the
// command table on the headless shell, with the settings file in a temporary HOME and phones
// subscribed to the link's real hub.
#include "phone_link/feature_settings.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "phone_link/command_fixture.hpp"
#include "phone_link/model_refs.hpp"

namespace pimu::phone_link {
namespace {

using platform::Reply;
using namespace std::chrono_literals;

using PhoneSettings = LinkCommandsTest;

// Holds every switch to the same contract: save the value, close the connected phones with the
// switch's own message, write one log line and send one settings event. Each row names the command
// pair, the settings key and the two texts.
TEST_F(PhoneSettings, EverySwitchSavesClosesEveryPhoneLogsAndAnswers) {
    struct Row {
        std::string set, status, key, message, log;
    };
    const std::vector<Row> rows = {
        {"phone_details_set_enabled", "phone_details_status", "phoneDetails", "details setting changed",
         "phone link: details"},
        {"phone_answers_set_enabled", "phone_answers_status", "phoneAnswers", "answers setting changed",
         "phone link: answering questions"},
        {"phone_diffs_set_enabled", "phone_diffs_status", "phoneDiffs", "diffs setting changed",
         "phone link: file changes on the phone"},
        {"phone_usage_set_enabled", "phone_usage_status", "phoneUsage", "usage setting changed",
         "phone link: plan usage on the phone"},
        {"phone_chat_set_enabled", "phone_chat_status", "phoneChat", "chat setting changed", "phone link: chat"},
    };
    // "nope" has no provider, so the chat answers below may list only "ollama/llama3". The lock is
    // a temporary that ends with this statement, which leaves it free for the commands that
    // follow.
    shared->lock_settings()->phoneChatModels = {"ollama/llama3", "nope"};
    for (const auto& row : rows) {
        // On, on again (the same value still closes every phone and logs), then off.
        for (bool value : {true, true, false}) {
            SCOPED_TRACE(row.set + (value ? " on" : " off"));
            // Each pass needs a new phone because the previous one was closed by the change.
            auto p = phone();
            // Events add up over all passes, so each pass compares against its own starting count.
            auto events = settings_events();
            auto r = call("settings", row.set, {{"enabled", value}});
            ASSERT_EQ(r.kind, Reply::Kind::Json) << r.body;
            json::Json want = {{"enabled", value}};
            // Chat is the one switch whose answer also carries the model list.
            if (row.key == "phoneChat")
                want["models"] = {"ollama/llama3"};
            EXPECT_EQ(r.body, want.dump());
            EXPECT_EQ(p->closed_with(), "closed:" + row.message);
            EXPECT_EQ(link->hub()->subscriber_count(), 0u);
            EXPECT_EQ(saved()[row.key], value);
            // The log also grows over the passes, so only its end belongs to this change.
            EXPECT_TRUE(log().ends_with(row.log + (value ? " on\n" : " off\n"))) << log();
            EXPECT_EQ(settings_events(), events + 1);
            // Any window reads the status, and no phone is touched by it.
            auto watcher = phone();
            // Asked from another window on purpose: reading is open to it, while the next test
            // shows that changing is not.
            EXPECT_EQ(call("island", row.status).body, want.dump());
            EXPECT_EQ(watcher->closed_with(), "");
            // The status read left the watcher subscribed, so it is dropped before the next pass.
            link->hub()->disconnect_all("closed", "test");
        }
    }
}

// The arguments are ones the settings window could send, so the refusal can only come from the
// calling window. The state is checked after all the calls, which shows that none of them saved,
// logged, sent an event or closed a phone.
TEST_F(PhoneSettings, OnlyTheSettingsWindowChangesAnything) {
    const std::vector<std::pair<std::string, json::Json>> calls = {
        {"phone_details_set_enabled", {{"enabled", true}}},
        {"phone_answers_set_enabled", {{"enabled", true}}},
        {"phone_diffs_set_enabled", {{"enabled", true}}},
        {"phone_usage_set_enabled", {{"enabled", true}}},
        {"phone_chat_set_enabled", {{"enabled", true}}},
        {"phone_chat_set_models", {{"models", {"openai/x"}}}},
        {"phone_services_set", {{"services", {"integration_github"}}}},
    };
    // One phone stays subscribed through all the calls, so a single close by any of them would
    // show at the end.
    auto p = phone();
    for (const auto& [command, args] : calls) {
        SCOPED_TRACE(command);
        auto r = call("island", command, args);
        EXPECT_EQ(r.kind, Reply::Kind::Error);
        EXPECT_EQ(r.body, "only the settings window may change what the phone can use");
    }
    EXPECT_EQ(p->closed_with(), "");
    EXPECT_EQ(link->hub()->subscriber_count(), 1u);
    // Null means that settings.json was never written, not that it holds old values.
    EXPECT_TRUE(saved().is_null());
    EXPECT_EQ(log(), "");
    EXPECT_EQ(settings_events(), 0u);
}

// The string constructor repeats only a single byte, while the accented letter in the table takes
// two.
std::string repeat(const std::string& piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += piece;
    return out;
}

TEST(ModelRefs, ValidModelsTable) {
    std::vector<std::string> sixty;
    // Sixty valid and distinct entries, ten more than the list may hold.
    for (int i = 0; i < 60; ++i)
        sixty.push_back("ollama/m" + std::to_string(i));
    struct Case {
        std::string name;
        std::vector<std::string> given, kept;
    };
    // The provider ends at the first slash, so "openrouter/a/b" has the model "a/b". The
    // 200-character limit covers the model alone, without "custom/". Two hundred accented letters
    // are 400 bytes and still fit. The literal holding the control character U+0085 is split
    // because a "b" right after "\x85" would be read as another hex digit.
    const std::vector<Case> cases = {
        {"each provider",
         {"anthropic/c", "openai/g", "google/x", "openrouter/a/b", "ollama/l", "lmstudio/q", "custom/z"},
         {"anthropic/c", "openai/g", "google/x", "openrouter/a/b", "ollama/l", "lmstudio/q", "custom/z"}},
        {"unknown, cased or spaced provider", {"mistral/x", "OpenAI/x", " openai/x", "openai /x"}, {}},
        {"no slash, empty or blank model", {"openai", "openai/", "ollama/ ", "/x"}, {}},
        {"model trimmed for the check, kept as written", {"ollama/ llama "}, {"ollama/ llama "}},
        {"control character",
         {"ollama/a\tb",
          "ollama/a\xc2\x85"
          "b"},
         {}},
        {"exact duplicates once, in order",
         {"ollama/b", "ollama/a", "ollama/b", "ollama/B"},
         {"ollama/b", "ollama/a", "ollama/B"}},
        {"200 characters, not 201",
         {"custom/" + std::string(200, 'x'), "custom/" + std::string(201, 'y')},
         {"custom/" + std::string(200, 'x')}},
        {"characters are counted, not bytes",
         {"custom/" + repeat("\xc3\xa9", 200)},
         {"custom/" + repeat("\xc3\xa9", 200)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(chat_backend::valid_models(c.given), c.kept);
    }
    auto fifty = chat_backend::valid_models(sixty);
    ASSERT_EQ(fifty.size(), 50u);
    // The first fifty are kept, m0 to m49, and the rest are dropped without an error.
    EXPECT_EQ(fifty.back(), "ollama/m49");
    // The slots go to kept entries: invalid ones before do not use them up.
    std::vector<std::string> padded(10, "bad");
    padded.insert(padded.end(), sixty.begin(), sixty.end());
    // If the ten bad entries used up slots, only forty would be left and the list would end at
    // m39.
    EXPECT_EQ(chat_backend::valid_models(padded), fifty);
}

TEST_F(PhoneSettings, ChatModelsAreFilteredOnTheWayInAndOut) {
    auto p = phone();
    // Set directly in memory, so no switch command runs that would close the phone or add a log
    // line and an event.
    shared->lock_settings()->phoneChat = true;
    // "openai/" has no model, "nope" has no provider and the second "openai/gpt" is a repeat,
    // which leaves two of the five.
    auto r = call("settings", "phone_chat_set_models",
                  {{"models", {"openai/gpt", "openai/", "nope", "openai/gpt", "ollama/l"}}});
    EXPECT_EQ(r.body, R"({"enabled":true,"models":["openai/gpt","ollama/l"]})");
    EXPECT_EQ(saved()["phoneChatModels"], json::Json({"openai/gpt", "ollama/l"}));
    EXPECT_EQ(settings_events(), 1u);
    // No phone is closed and nothing is logged.
    EXPECT_EQ(p->closed_with(), "");
    EXPECT_EQ(log(), "");
    // A hand-edited list is filtered again on every read.
    shared->lock_settings()->phoneChatModels = {"bogus/x", "ollama/l", "ollama/l"};
    // The unknown provider and the repeat are gone from the answer although the stored list still
    // has them.
    EXPECT_EQ(call("island", "phone_chat_status").body, R"({"enabled":true,"models":["ollama/l"]})");
}

// The result follows the order of the known services, not the order given: calcom is sent before
// stripe and comes back after it. Repeats and ids that do not match exactly are dropped without an
// error.
TEST_F(PhoneSettings, ServiceChoiceKeepsKnownIdsInTableOrder) {
    struct Case {
        std::string name;
        std::vector<std::string> given, kept;
    };
    const std::vector<Case> cases = {
        {"table order, each once",
         {"integration_calcom", "integration_stripe", "integration_stripe", "integration_slack"},
         {"integration_stripe", "integration_calcom"}},
        {"exact ids only", {"Integration_github", " integration_github", "integration_notion"}, {"integration_notion"}},
        {"empty", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = phone();
        auto r = call("settings", "phone_services_set", {{"services", c.given}});
        json::Json want = {{"services", c.kept}};
        EXPECT_EQ(r.body, want.dump());
        // An empty choice is saved as an empty list and not left out.
        EXPECT_EQ(saved()["phoneServices"], json::Json(c.kept));
        // Holds for the empty choice too: phones are closed whatever is picked.
        EXPECT_EQ(p->closed_with(), "closed:services setting changed");
        // Counts what was kept, not what was sent: the first row sends four ids and logs 2.
        EXPECT_TRUE(log().ends_with("phone link: " + std::to_string(c.kept.size()) + " service(s) on the phone\n"));
        EXPECT_EQ(call("island", "phone_services_status").body, want.dump());
    }
}

TEST_F(PhoneSettings, UnwritableSettingsFileIsLoggedAndTheChangeStands) {
    // A directory with something in it, at the path of the file, can be neither written to nor
    // replaced by a file. Unlike removed permissions, this also stops a save by root.
    std::filesystem::create_directories(env.home.data() / "settings.json" / "in-the-way");
    auto r = call("settings", "phone_usage_set_enabled", {{"enabled", true}});
    EXPECT_EQ(r.body, R"({"enabled":true})");
    EXPECT_NE(log().find("could not save settings: "), std::string::npos) << log();
    // The value in memory is kept after the failed save, and the status command below answers with
    // it.
    EXPECT_TRUE(shared->snapshot().settings.phoneUsage);
    EXPECT_EQ(call("island", "phone_usage_status").body, R"({"enabled":true})");
    // The windows are still told of the change, since it is in effect until the program ends.
    EXPECT_EQ(settings_events(), 1u);
}

}  // namespace
}  // namespace pimu::phone_link
