/*
 * Drives a Hub directly and checks both of its outputs: the lines it queues for phones and the
 * callbacks it makes to the desktop, which the fixture records in `seen`. Time is a plain number
 * handed to the calls, so limits can be tested to the exact tick without waiting. Requests are
 * named by a fingerprint that the tests compute again themselves. Reading a phone empties its
 * queue, so an expectation covers what arrived since the previous read, and the order of reads
 * matters.
 */
#include "phone_link/hub.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <nlohmann/json.hpp>

namespace pimu::phone_link::hub {
namespace {

// A phone as the hub sees it: a real outbound queue, read without waiting.
struct Phone {
    // The queue needs an executor, but the io_context is never run here: the tests push and pop
    // with the non-waiting calls.
    explicit Phone(boost::asio::io_context& io) : queue(std::make_shared<server::Queue>(io.get_executor())) {}
    std::shared_ptr<server::Queue> queue;
    Subscription sub;

    // Drains the queue in order. A closing error is flattened to "error:code:message", so it can
    // be compared in the same list as the JSON lines.
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        while (auto item = queue->try_pop()) {
            if (auto* text = std::get_if<server::SharedText>(&*item))
                out.push_back(**text);
            else
                out.push_back("error:" + std::get<server::ClosingError>(*item).code + ":" +
                              std::get<server::ClosingError>(*item).message);
        }
        return out;
    }
    // Drains the queue as well, through lines(), so calling both in a row leaves the second one
    // empty. Closing errors are passed on whole because they are not JSON and have no "type".
    std::vector<std::string> types() {
        std::vector<std::string> out;
        for (const auto& line : lines())
            out.push_back(line.starts_with("error:") ? line : json::parse(line).value()["type"].get<std::string>());
        return out;
    }
};

// Answers are kept as dumped JSON text, which lets a test check the order of the keys as well as
// the values. For diffs the client id alone is kept.
struct Recorded {
    std::vector<std::pair<std::string, bool>> decisions;
    std::vector<std::pair<std::string, std::string>> answers;
    std::vector<std::uint64_t> diffs;
};

class HubTest : public ::testing::Test {
protected:
    boost::asio::io_context io;
    Recorded seen;
    // The callbacks write into `seen` through `this`, so `seen` is declared before the hub: it is
    // built first and outlives it.
    Hub hub{DesktopCallbacks{
        [this](const std::string& id, bool allow) { seen.decisions.emplace_back(id, allow); },
        [this](std::uint64_t client, const std::string&, std::uint64_t) { seen.diffs.push_back(client); },
        [this](const std::string& id, const json::Json& answers) {
            seen.answers.emplace_back(id, json::dump(answers));
        },
    }};

    std::unique_ptr<Phone> phone(Grant grant, std::uint64_t now = 0) {
        auto p = std::make_unique<Phone>(io);
        p->sub = hub.subscribe(now, server::Sender(p->queue), std::move(grant));
        return p;
    }
    static Grant all() { return Grant{{"integration_github"}, true, true, true, true, true, true}; }

    // The list must hold at least one question, since the fingerprint is taken from the first
    // one's text.
    void publish_question(std::string requestId, std::vector<Question> questions, std::uint64_t now) {
        // Braced initialisers are evaluated left to right, so questions[0] is read before the list
        // is moved away in the later element.
        PendingQuestion q{requestId, fingerprint("p", "s", "AskUserQuestion", questions[0].question, requestId), "p",
                          std::move(questions), 0};
        hub.publish_question(std::move(q), now);
    }
};

TEST_F(HubTest, ClientIdsCountUpAndSnapshotComesInOrder) {
    hub.publish_prefs("wizard");
    hub.publish_usage(R"({"type":"usage"})");
    hub.publish_services({{"integration_github", "GitHub", "h", {}, std::nullopt}});
    hub.publish_sessions({}, ApprovalIn{"r1", "s", "p", "Bash", "ls"}, 10);
    publish_question("q1", {{"Which?", {{"A", ""}}, false}}, 10);

    // Everything is published before this phone joins, so what it gets is the snapshot. Its empty
    // grant leaves out the question, prefs, services and usage.
    auto bare = phone({}, 20);
    EXPECT_EQ(bare->sub.clientId, 0U);
    EXPECT_EQ(bare->types(), (std::vector<std::string>{"sessions", "approval"}));
    auto full = phone(all(), 20);
    EXPECT_EQ(full->sub.clientId, 1U);
    // The snapshot has its own order, not that of publishing: usage was published before services
    // and sessions but comes last.
    EXPECT_EQ(full->types(),
              (std::vector<std::string>{"sessions", "approval", "question", "prefs", "services", "usage"}));
    // A freed id is not handed out again: ids 0 and 1 were used, so the next phone gets 2 although
    // 0 has left.
    hub.unsubscribe(0);
    EXPECT_EQ(phone({})->sub.clientId, 2U);
}

TEST_F(HubTest, ExpiredQuestionIsResolvedOnOthersButNotSentToTheNewPhone) {
    auto first = phone(all(), 0);
    publish_question("q1", {{"Which?", {{"A", ""}}, false}}, 1000);
    (void)first->lines();
    // One tick past the limit of 115,000. Subscribing is what makes the hub notice the expiry
    // here: the first phone is told, and the newcomer's snapshot leaves the question out.
    auto late = phone(all(), 1000 + 115'001);
    EXPECT_EQ(first->types(), (std::vector<std::string>{"approvalResolved"}));
    EXPECT_EQ(late->types(), (std::vector<std::string>{"sessions"}));
}

TEST_F(HubTest, DecisionsByTheRules) {
    auto p = phone({}, 0);
    // One character over the 500 that the hub keeps, the smallest command that counts as cut.
    std::string long_command(501, 'c');
    hub.publish_sessions({}, ApprovalIn{"r1", "s", "p", "Bash", long_command}, 1000);
    // The fingerprint covers the command as cut to 500 characters, not the full text.
    std::string fp = fingerprint("p", "s", "Bash", long_command.substr(0, 500), "r1");
    (void)p->lines();
    hub.decide(fp, "allow", 1000);  // a cut command can only be denied
    // The decision word is matched exactly, so the capital letter makes the hub ignore it.
    hub.decide(fp, "Deny", 1000);
    hub.decide(std::string(64, '0'), "deny", 1000);
    EXPECT_TRUE(p->lines().empty());
    // The ignored calls left the request pending, and an age of exactly 115,000 is still accepted.
    hub.decide(fp, "deny", 1000 + 115'000);
    EXPECT_EQ(seen.decisions, (std::vector<std::pair<std::string, bool>>{{"r1", false}}));
    EXPECT_EQ(p->types(), (std::vector<std::string>{"approvalResolved"}));

    hub.publish_sessions({}, ApprovalIn{"r2", "s", "p", "Bash", "ls"}, 2000);
    hub.decide(fingerprint("p", "s", "Bash", "ls", "r2"), "allow", 2000 + 115'001);
    EXPECT_EQ(seen.decisions.size(), 1U);  // too old for the desktop, still resolved on phones
    // No "sessions" line shows up between these, because the session list stayed empty throughout.
    EXPECT_EQ(p->types(), (std::vector<std::string>{"approval", "approvalResolved"}));
}

TEST_F(HubTest, AnswersByTheRules) {
    auto p = phone(all(), 0);
    auto without = phone({}, 0);
    std::vector<Question> qs{{"One?", {{"A", ""}, {"B", ""}}, false}, {"Many?", {{"X", ""}, {"Y", ""}}, true}};
    publish_question("q1", qs, 100);
    std::string fp = fingerprint("p", "s", "AskUserQuestion", "One?", "q1");
    using Picks = std::vector<std::vector<std::string>>;
    // Each entry breaks one rule: a question left out, two picks for a single choice, a label in
    // the wrong case, the same label twice, no pick at all, and one list too many. None of them
    // may use up the question, since the correct answer below must still be taken.
    for (const Picks& bad : {Picks{{"A"}}, Picks{{"A", "B"}, {"X"}}, Picks{{"a"}, {"X"}}, Picks{{"A"}, {"X", "X"}},
                             Picks{{}, {"X"}}, Picks{{"A"}, {"X"}, {"Y"}}})
        hub.answer(fp, bad, 100);
    EXPECT_TRUE(seen.answers.empty());
    hub.answer(fp, Picks{{"B"}, {"Y"}}, 100);
    ASSERT_EQ(seen.answers.size(), 1U);
    // Answers are keyed by question text: a single choice becomes a string, a multiple choice an
    // array even with one pick. "Many?" sorts before "One?", so this also shows that the order of
    // the questions is kept.
    EXPECT_EQ(seen.answers[0].second, R"({"One?":"B","Many?":["Y"]})");
    auto types = p->types();
    EXPECT_EQ(types.back(), "approvalResolved");
    EXPECT_EQ(without->types(), (std::vector<std::string>{"sessions"}));  // no question, no resolution
}

TEST_F(HubTest, DiffRequestsAreLimitedPerPhone) {
    auto p = phone(all(), 0);
    auto no_diffs = phone({}, 0);
    // One request more than the 20 allowed, all at the same moment.
    for (int i = 0; i < 21; ++i)
        hub.request_diff(p->sub.clientId, "pill", 1, 5000);
    hub.request_diff(no_diffs->sub.clientId, "pill", 1, 5000);
    // Covers two refusals at once: the 21st request and the one from the phone without the diff
    // grant.
    EXPECT_EQ(seen.diffs.size(), 20U);
    // The limit lifts 10,000 after the burst at 5000: a request at 14,999 is still refused, one at
    // 15,000 goes through.
    hub.request_diff(p->sub.clientId, "pill", 1, 5000 + 9'999);
    EXPECT_EQ(seen.diffs.size(), 20U);
    hub.request_diff(p->sub.clientId, "pill", 1, 5000 + 10'000);
    EXPECT_EQ(seen.diffs.size(), 21U);
}

TEST_F(HubTest, FullQueueDropsThePhoneAndDisconnectReachesEveryone) {
    auto slow = phone({}, 0);
    auto fine = phone({}, 0);
    // Pushes until the queue refuses, so the hub's next line for this phone cannot fit.
    while (slow->queue->try_push(server::share("x"))) {
    }
    // The list has to differ from the empty one the phones already have, or nothing would be sent
    // and the full queue would go unnoticed.
    hub.publish_sessions({Session{"p", "", "idle", "", 0, 0, 0, {}, {}, {}, {}, {}}}, std::nullopt, 5);
    EXPECT_TRUE(slow->sub.closed->load());
    EXPECT_FALSE(fine->sub.closed->load());
    EXPECT_EQ(hub.subscriber_count(), 1U);

    // A phone whose queue is full right now is closed all the same: what waited is dropped, the
    // error is all it is sent, and nothing is taken after it.
    auto full = phone({}, 0);
    while (full->queue->try_push(server::share("x"))) {
    }
    hub.disconnect_all("auth", "unpaired");
    EXPECT_EQ(hub.subscriber_count(), 0U);
    // The session lines are still queued ahead of the error, so the last line is the one checked.
    EXPECT_EQ(fine->lines().back(), "error:auth:unpaired");
    EXPECT_TRUE(fine->sub.closed->load());
    EXPECT_TRUE(full->sub.closed->load());
    EXPECT_FALSE(full->queue->try_push(server::share("late")));
    EXPECT_EQ(full->lines(), std::vector<std::string>{"error:auth:unpaired"});
    hub.disconnect_all("closed", "again");  // no phones: nothing happens
}

// The island republishes what it shows until it has handled "phone-link-decided": a request the
// phone settled is not offered, decided nor answered again, and a new one is.
TEST_F(HubTest, ASettledRequestRepublishedBeforeTheIslandKnowsIsNotTakenAgain) {
    auto p = phone(all(), 0);
    hub.publish_sessions({}, ApprovalIn{"r1", "s", "p", "Bash", "ls"}, 1000);
    std::string fp = fingerprint("p", "s", "Bash", "ls", "r1");
    hub.decide(fp, "allow", 1000);
    // Same request id and content, hence the same fingerprint: the hub must recognise it as
    // settled and send no second "approval" line.
    hub.publish_sessions({}, ApprovalIn{"r1", "s", "p", "Bash", "ls"}, 1100);
    hub.decide(fp, "allow", 1200);
    EXPECT_EQ(seen.decisions, (std::vector<std::pair<std::string, bool>>{{"r1", true}}));

    std::vector<Question> qs{{"One?", {{"A", ""}}, false}};
    std::string qfp = fingerprint("p", "s", "AskUserQuestion", "One?", "q1");
    publish_question("q1", qs, 1000);
    hub.answer(qfp, {{"A"}}, 1000);
    publish_question("q1", qs, 1100);
    hub.answer(qfp, {{"A"}}, 1200);
    EXPECT_EQ(seen.answers.size(), 1U);
    // One offer and one resolution per request, although each was published twice.
    EXPECT_EQ(p->types(),
              (std::vector<std::string>{"sessions", "approval", "approvalResolved", "question", "approvalResolved"}));

    // Differs from r1 in the request id alone. That changes the fingerprint, so having settled one
    // "ls" does not block the next.
    hub.publish_sessions({}, ApprovalIn{"r2", "s", "p", "Bash", "ls"}, 1300);
    hub.decide(fingerprint("p", "s", "Bash", "ls", "r2"), "deny", 1300);
    EXPECT_EQ(seen.decisions.back(), (std::pair<std::string, bool>{"r2", false}));
}

TEST_F(HubTest, SessionsKeepTheirTimeWhileUnchangedAndAreSentOnlyOnChange) {
    auto p = phone({}, 0);
    (void)p->lines();
    Session s{"p", "a", "idle", "t", 0, 0, 0, {}, {}, {}, {}, {}};
    // The time comes from the publish call. The second call, at 200, brings an equal session, so
    // it sends no line and the stamp stays at 100.
    hub.publish_sessions({s}, std::nullopt, 100);
    hub.publish_sessions({s}, std::nullopt, 200);
    auto lines = p->lines();
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(json::parse(lines[0]).value()["sessions"][0]["updatedAt"], 100);
    // Going from one session to none is a change and is sent; the repeat at 400 is not.
    hub.publish_sessions({}, std::nullopt, 300);
    hub.publish_sessions({}, std::nullopt, 400);
    EXPECT_EQ(p->lines(), (std::vector<std::string>{R"({"type":"sessions","sessions":[]})"}));
}

TEST_F(HubTest, RelayAccessCountsThePhonesTold) {
    // The last flag alone is enough to be told the relay access, and the returned count covers
    // just the phones holding it.
    auto relay = phone(Grant{{}, false, false, false, false, false, true});
    auto plain = phone({});
    EXPECT_EQ(hub.send_relay_access(std::string(43, 'k')), 1U);
    EXPECT_EQ(relay->types().back(), "relayAccess");
    EXPECT_EQ(plain->types(), (std::vector<std::string>{"sessions"}));
}

}  // namespace
}  // namespace pimu::phone_link::hub
