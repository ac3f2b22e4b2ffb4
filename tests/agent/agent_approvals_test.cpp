// Approval cards on the island: ids, answers, "always" kept in agent-always.json, time-outs and
// withdrawal, with the wait shrunk.
#include <gtest/gtest.h>

#include <future>
#include <latch>

#include "agent/approvals.hpp"
#include "pages/commands.hpp"
#include "support/agent_env.hpp"

namespace pimu::agent {
namespace {

using namespace std::chrono_literals;

struct AgentApprovals : ::testing::Test {
    test::AgentEnv env;
    Approvals approvals{ApprovalTiming{10s}};

    std::future<bool> ask(std::string tool, std::string command, bool dangerous = false) {
        return std::async(std::launch::async, [this, tool, command, dangerous] {
            return approvals.request(env.app, tool, command, dangerous);
        });
    }
    static bool done(std::future<bool>& f, std::chrono::milliseconds d = 10s) {
        return f.wait_for(d) == std::future_status::ready;
    }
};

TEST_F(AgentApprovals, DecisionWords) {
    struct Case {
        std::string word;
        bool allowed;
    };
    std::vector<Case> cases = {{"allow", true}, {"edits", true},  {"always", false}, {"deny", false},
                               {"plan", false}, {"Allow", false}, {"", false},       {"allow ", false}};
    std::size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        // Dangerous: "Always" is not offered, so the word is refused and never remembered.
        auto f = ask("open_url", "Open x", /*dangerous=*/true);
        std::string id = env.card_id(++n);
        EXPECT_EQ(id, "pimu-" + std::to_string(n));
        approvals.decide(id, c.word);
        ASSERT_TRUE(done(f));
        EXPECT_EQ(f.get(), c.allowed);
    }
    // Answered cards are not withdrawn.
    EXPECT_TRUE(env.payloads("agent-approval-expired").empty());
    EXPECT_EQ(env.payloads("agent-approval").front(),
              R"({"requestId":"pimu-1","tool":"open_url","command":"Open x","danger":true,"always":false})");
    EXPECT_FALSE(std::filesystem::exists(always_path()));
}

TEST_F(AgentApprovals, AlwaysIsRememberedAcrossARestart) {
    auto f = ask("open_app", "Open Calculator");
    approvals.decide(env.card_id(1), "always");
    ASSERT_TRUE(done(f));
    EXPECT_TRUE(f.get());
    EXPECT_EQ(test::read_text(always_path()), "[\n  \"open_app\"\n]");

    // Any arguments: no card, no event.
    EXPECT_TRUE(approvals.request(env.app, "open_app", "Open Terminal", false));
    // A dangerous request for the same tool is still asked.
    auto g = ask("open_app", "Open Terminal", true);
    approvals.decide(env.card_id(2), "deny");
    ASSERT_TRUE(done(g));
    EXPECT_FALSE(g.get());

    // A new process reads the file.
    Approvals restarted{ApprovalTiming{10s}};
    EXPECT_TRUE(restarted.request(env.app, "open_app", "Open Mail", false));
    EXPECT_EQ(env.payloads("agent-approval").size(), 2u);
}

// A card that offers no "Always" (dangerous, or not offered by its caller) refuses the word: it
// could only come from a page that showed a button it should not have. Nothing is remembered, and
// a name the file already holds does not answer such a request.
TEST_F(AgentApprovals, AlwaysWhereItIsNotOfferedIsRefusedAndNotWritten) {
    auto f = ask("run_shell", "Run in Terminal:\nls", true);
    approvals.decide(env.card_id(1), "always");
    ASSERT_TRUE(done(f));
    EXPECT_FALSE(f.get());
    EXPECT_FALSE(std::filesystem::exists(always_path()));
    EXPECT_NE(test::read_text(env.home.data() / "pimu.log")
                  .find("agent: \"always\" for a run_shell card that did not offer it — refused"),
              std::string::npos);
    auto g = ask("run_shell", "Run in Terminal:\nls", true);  // asked again
    EXPECT_EQ(env.card_id(2), "pimu-2");
    approvals.decide("pimu-2", "deny");
    EXPECT_FALSE(g.get());

    test::write_text(always_path(), R"(["type_text"])");
    Approvals restarted{ApprovalTiming{10s}};
    auto typed = std::async(std::launch::async, [&] {
        return restarted.request(env.app, "type_text", "Type “ls”", false, Always::not_offered);
    });
    std::string id = env.card_id(3);
    EXPECT_EQ(nlohmann::ordered_json::parse(env.payloads("agent-approval").back())["always"], false);
    restarted.decide(id, "always");
    ASSERT_TRUE(done(typed));
    EXPECT_FALSE(typed.get());
    EXPECT_EQ(test::read_text(always_path()), R"(["type_text"])");
    // Where a caller offers it, the stored name still answers: the file stays a list of names.
    EXPECT_TRUE(restarted.request(env.app, "type_text", "Type “ls”", false, Always::offered));
}

TEST_F(AgentApprovals, AlwaysFileIsReadInAnyOrderAndRewrittenSorted) {
    test::write_text(always_path(), " [\"zoom\", \"open_app\", \"zoom\"]\n");
    EXPECT_TRUE(approvals.request(env.app, "zoom", "x", false));
    EXPECT_TRUE(approvals.request(env.app, "open_app", "x", false));
    auto f = ask("focus_app", "Bring Mail to the front");
    approvals.decide(env.card_id(1), "always");
    ASSERT_TRUE(f.get());
    EXPECT_EQ(test::read_text(always_path()), "[\n  \"focus_app\",\n  \"open_app\",\n  \"zoom\"\n]");

    // An "always" that is not remembered leaves the file alone.
    test::write_text(always_path(), "[\"marker\"]");
    auto g = ask("focus_app", "again", true);
    approvals.decide(env.card_id(2), "always");
    ASSERT_FALSE(g.get());
    EXPECT_EQ(test::read_text(always_path()), "[\"marker\"]");
}

// What the user chose before survives a file this version cannot wholly use: good names hold, and
// the file as it was is kept aside before the next "always" replaces it.
TEST_F(AgentApprovals, UnusableEntriesCostOnlyThemselves) {
    struct Case {
        std::string file;
        std::vector<std::string> allowed;  // read from it
        bool kept_aside;                   // before the next "always" writes over it
    };
    const Case cases[] = {
        {R"(["open_app", 7, "zoom"])", {"open_app", "zoom"}, true},
        {R"(["open_app", null, {"tool": "x"}])", {"open_app"}, true},
        {R"({"open_app": true})", {}, true},
        {R"(["open_app"] x)", {}, true},
        {"nonsense", {}, true},
        {"", {}, false},
        {" [\"zoom\"]\n", {"zoom"}, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        std::filesystem::remove_all(env.home.data());
        test::write_text(always_path(), c.file);
        Approvals fresh{ApprovalTiming{10s}};
        for (std::string tool : {"open_app", "zoom"}) {
            bool want = std::find(c.allowed.begin(), c.allowed.end(), tool) != c.allowed.end();
            EXPECT_EQ(fresh.is_always(tool), want) << tool;
        }
        EXPECT_EQ(test::read_text(always_path()), c.file);  // reading changes nothing

        auto f = std::async(std::launch::async, [&] { return fresh.request(env.app, "focus_app", "x", false); });
        ASSERT_TRUE(env.wait_count("agent-approval", ++n));
        auto card = nlohmann::ordered_json::parse(env.payloads("agent-approval").back());
        fresh.decide(card["requestId"].get<std::string>(), "always");
        ASSERT_TRUE(done(f));
        auto names = c.allowed;
        names.push_back("focus_app");
        std::sort(names.begin(), names.end());
        EXPECT_EQ(nlohmann::ordered_json::parse(test::read_text(always_path())), nlohmann::ordered_json(names));

        std::vector<std::filesystem::path> copies;
        for (auto& e : std::filesystem::directory_iterator(env.home.data()))
            if (e.path().filename().string().starts_with("agent-always.json.corrupt-"))
                copies.push_back(e.path());
        ASSERT_EQ(copies.size(), c.kept_aside ? 1u : 0u);
        if (c.kept_aside) {
            EXPECT_EQ(test::read_text(copies[0]), c.file);
            EXPECT_EQ(std::filesystem::status(copies[0]).permissions(),
                      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
            std::string log = test::read_text(env.home.data() / "pimu.log");
            EXPECT_NE(log.find("agent: agent-always.json held entries that are not tool names — kept as " +
                               copies[0].string()),
                      std::string::npos);
        }
    }
}

TEST_F(AgentApprovals, AnAlwaysFileThatCannotBeReadIsLeftAlone) {
    std::filesystem::create_directories(always_path() / "inside");  // unreadable, also as root
    auto f = ask("focus_app", "x");
    approvals.decide(env.card_id(1), "always");
    ASSERT_TRUE(done(f));
    EXPECT_TRUE(f.get());
    EXPECT_TRUE(approvals.is_always("focus_app"));  // for this run
    EXPECT_TRUE(std::filesystem::is_directory(always_path() / "inside"));
    std::string log = test::read_text(env.home.data() / "pimu.log");
    EXPECT_NE(log.find("agent: cannot read " + always_path().string() + ": Is a directory, so it is left as it is"),
              std::string::npos);
}

TEST_F(AgentApprovals, TimeOutRefusesAndWithdrawsTheCard) {
    approvals.set_timing({50ms});
    EXPECT_FALSE(approvals.request(env.app, "open_app", "Open x", false));
    ASSERT_TRUE(env.wait_count("agent-approval-expired", 1));
    EXPECT_EQ(env.payloads("agent-approval-expired"), std::vector<std::string>{"\"pimu-1\""});
    EXPECT_EQ(approvals.pending_count(), 0u);
    // A late answer changes nothing.
    approvals.decide("pimu-1", "always");
    EXPECT_FALSE(approvals.is_always("open_app"));
}

TEST_F(AgentApprovals, WithdrawingEndsEveryWaitAtOnce) {
    auto a = ask("open_app", "a");
    auto b = ask("focus_app", "b");
    ASSERT_TRUE(env.wait_count("agent-approval", 2));
    while (approvals.pending_count() < 2)
        std::this_thread::sleep_for(1ms);
    auto ids = approvals.withdraw_all(&env.app);
    EXPECT_EQ(ids.size(), 2u);
    ASSERT_TRUE(done(a, 2s));
    ASSERT_TRUE(done(b, 2s));
    EXPECT_FALSE(a.get());
    EXPECT_FALSE(b.get());
    ASSERT_TRUE(env.wait_count("agent-approval-expired", 2));
    auto expired = env.payloads("agent-approval-expired");
    std::sort(expired.begin(), expired.end());
    EXPECT_EQ(expired, (std::vector<std::string>{"\"pimu-1\"", "\"pimu-2\""}));
}

TEST_F(AgentApprovals, ExpiryIsPostedNotDeliveredUnderTheLock) {
    // The main loop is busy (as when approval_decision waits for the table's lock there): a card
    // that times out must still end its wait, and the island hears of it once the loop is free.
    approvals.set_timing({30ms});
    std::latch release(1);
    std::latch busy(1);
    env.shell.post_main([&] {
        busy.count_down();
        release.wait();
    });
    busy.wait();
    auto f = std::async(std::launch::async, [&] { return approvals.request(env.app, "open_app", "x", false); });
    ASSERT_TRUE(done(f, 5s));
    EXPECT_FALSE(f.get());
    EXPECT_TRUE(env.payloads("agent-approval-expired").empty());
    // approval_decision on the main thread takes the same lock without waiting on anyone.
    env.shell.post_main([&] { approvals.decide("pimu-1", "allow"); });
    release.count_down();
    ASSERT_TRUE(env.wait_count("agent-approval-expired", 1));
}

TEST_F(AgentApprovals, ConcurrentCardsEachGetTheirOwnAnswer) {
    constexpr int n = 16;
    std::vector<std::future<bool>> calls;
    for (int i = 0; i < n; ++i)
        calls.push_back(ask("open_app", "call " + std::to_string(i), true));
    ASSERT_TRUE(env.wait_count("agent-approval", n));
    // Allow the cards whose command ends in an even number.
    for (const auto& p : env.payloads("agent-approval")) {
        auto card = nlohmann::ordered_json::parse(p);
        int i = std::stoi(card["command"].get<std::string>().substr(5));
        approvals.decide(card["requestId"].get<std::string>(), i % 2 == 0 ? "allow" : "deny");
    }
    for (int i = 0; i < n; ++i)
        EXPECT_EQ(calls[i].get(), i % 2 == 0) << i;
}

// The command as the island calls it, with the program's own approvals.
TEST_F(AgentApprovals, ApprovalDecisionCommandRoutesByIdPrefix) {
    env.shell.set_invoke_handler(commands::invoke_handler(env.app));
    auto invoke = [&](const std::string& args) {
        auto f = env.shell.invoke("island", "approval_decision", args);
        return f.wait_for(10s) == std::future_status::ready ? f.get() : platform::Reply::error("<no answer>");
    };
    auto first = std::async(std::launch::async, [&] {
        return request_tool_approval(env.app, "quit_app", "Quit X", true, Always::not_offered);
    });
    auto second = std::async(std::launch::async, [&] {
        return request_tool_approval(env.app, "quit_app", "Quit Y", true, Always::not_offered);
    });
    ASSERT_TRUE(env.wait_count("agent-approval", 2));
    std::string a, b;  // the cards of "Quit X" and "Quit Y", in whichever order they came
    for (const auto& p : env.payloads("agent-approval")) {
        auto card = nlohmann::ordered_json::parse(p);
        (card["command"] == "Quit X" ? a : b) = card["requestId"].get<std::string>();
    }

    // A hook request's id never reaches the agent's table, even with "always".
    auto r = invoke(R"({"requestId":"4242-1","decision":"always"})");
    EXPECT_EQ(r.body, "null");
    EXPECT_EQ(agent::approvals(env.app)->pending_count(), 2u);

    r = invoke(nlohmann::ordered_json{{"requestId", a}, {"decision", "edits"}}.dump());
    EXPECT_EQ(r.kind, platform::Reply::Kind::Json);
    EXPECT_EQ(r.body, "null");
    ASSERT_TRUE(done(first));
    EXPECT_TRUE(first.get());
    r = invoke(nlohmann::ordered_json{{"requestId", b}, {"decision", "Allow"}}.dump());
    ASSERT_TRUE(done(second));
    EXPECT_FALSE(second.get());
    // Answering again is ignored.
    EXPECT_EQ(invoke(nlohmann::ordered_json{{"requestId", b}, {"decision", "allow"}}.dump()).body, "null");

    std::string log = test::read_text(env.home.data() / "pimu.log");
    EXPECT_NE(log.find("decision id=4242-1 always"), std::string::npos);
    EXPECT_EQ(log.find("decision id=pimu-"), std::string::npos);

    r = invoke(R"({"requestId":"pimu-1"})");
    EXPECT_EQ(r.kind, platform::Reply::Kind::Error);
}

}  // namespace
}  // namespace pimu::agent
