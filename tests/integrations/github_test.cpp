// The GitHub integration against loopback stand-ins of GitHub's REST and GraphQL endpoints: the
// requests byte for byte, the account counts, the pulse and activity built from scripted answers,
// the alerts a pulse raises against the last one, token changes and their generation, the
// freshness rules of github_refresh, the tasks woken early, and a stalled server ended by the
// requests' time limit.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/flags.hpp"
#include "core/secrets.hpp"
#include "core/shared.hpp"
#include "integrations/github.hpp"
#include "integrations/github_pulse.hpp"
#include "integrations/pollers.hpp"
#include "support/integrations_fixture.hpp"
#include "support/wait.hpp"

using Json = nlohmann::ordered_json;
namespace integrations = pimu::integrations;
using integrations::CiState;
using integrations::GithubAlert;
using integrations::GithubPulse;
using integrations::PullRequest;
using namespace pimu::test;
using namespace std::chrono_literals;

namespace {

// A pull request node as GitHub answers it.
Json pr_node(const std::string& repo, int number, const Json& state, const Json& oid = "sha1",
             const Json& decision = nullptr) {
    // A null `oid` or `state` leaves its key out of the commit, so the parser meets a missing
    // field and not a JSON null. A null `decision` does go out as null.
    Json commit = Json::object();
    if (!oid.is_null())
        commit["oid"] = oid;
    if (!state.is_null())
        commit["statusCheckRollup"] = Json{{"state", state}};
    return Json{{"number", number},
                {"title", "T" + std::to_string(number)},
                {"url", "https://github.com/" + repo + "/pull/" + std::to_string(number)},
                {"isDraft", false},
                {"reviewDecision", decision},
                {"repository", {{"nameWithOwner", repo}, {"url", "https://github.com/" + repo}}},
                {"commits", {{"nodes", Json::array({Json{{"commit", commit}}})}}}};
}

// Unlike pr_node, a null state or oid here stays in the answer as a JSON null. Tests that need a
// missing field change the returned object.
Json repo_node(const std::string& repo, const Json& state, const Json& oid = "m1") {
    return Json{{"nameWithOwner", repo},
                {"url", "https://github.com/" + repo},
                {"isArchived", false},
                {"defaultBranchRef",
                 {{"name", "main"}, {"target", {{"oid", oid}, {"statusCheckRollup", {{"state", state}}}}}}}};
}

// Wraps the three lists in the shape of GitHub's GraphQL answer. `issueCount` follows the size of
// `review`, and the login is "octo" in each pulse.
Json pulse_answer(const Json& prs, const Json& repos = Json::array(), const Json& review = Json::array()) {
    return Json{
        {"data",
         {{"viewer", {{"login", "octo"}, {"pullRequests", {{"nodes", prs}}}, {"repositories", {{"nodes", repos}}}}},
          {"reviewRequested", {{"issueCount", review.size()}, {"nodes", review}}}}}};
}

// The pull request of a pulse built for the alert table.
PullRequest pr(const std::string& id, CiState ci, std::optional<std::string> sha = "a") {
    // The default head is the same "a" each time, so two pull requests built without a sha share
    // one head. std::nullopt stands for a pull request without a head.
    PullRequest p;
    p.id = id;
    p.ci = ci;
    p.headSha = std::move(sha);
    return p;
}

// A GraphQL stand-in whose answer can be held back until the test lets it go. Any other request
// (the REST account fetch) is answered 404 at once.
class HeldGraphql {
public:
    HeldGraphql()
        : m_server([this](LoopbackServer::Connection& c) {
              const std::string request = c.read_request();
              // A connection that brings no request is dropped before the counter, so it can't
              // make wait_arrived() return early.
              if (request.empty())
                  return;
              if (!request.starts_with("POST /graphql ")) {
                  c.write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                  return;
              }
              // The arrival is counted under the mutex and announced before the wait. The wait
              // gives the mutex up, so the test can still call answer() and release().
              std::unique_lock lock(m_mutex);
              ++m_arrived;
              m_changed.notify_all();
              // The predicate covers spurious wake-ups. It also stays true after release(), so
              // later requests are answered at once.
              m_changed.wait(lock, [&] { return m_released; });
              // The body is read only after the release, so an answer() made while the request
              // waits still counts. It is copied so that the write can go on without the mutex.
              const std::string body = m_body;
              lock.unlock();
              c.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n" + body);
          }) {}
    // Lets a handler that still waits go on before the members are destroyed. Without this, a test
    // that leaves early on a failed ASSERT would keep the handler waiting for ever.
    ~HeldGraphql() { release(); }
    void answer(std::string body) {
        std::lock_guard lock(m_mutex);
        m_body = std::move(body);
    }
    // Returns false after 10 seconds without a GraphQL request. The counter is never reset, so
    // this reports the first arrival and can't tell a second one from it.
    bool wait_arrived() {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 10s, [&] { return m_arrived > 0; });
    }
    // This works once for the life of the object: no method sets the flag back, so one HeldGraphql
    // can hold back only the requests that arrive before the release.
    void release() {
        std::lock_guard lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }
    [[nodiscard]] std::string base() const { return "http://127.0.0.1:" + std::to_string(m_server.port()); }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_arrived = 0;
    bool m_released = false;
    std::string m_body;
    // Declared last on purpose: members are built in this order and destroyed in reverse, so the
    // handler finds the mutex, the condition variable and the body alive for as long as the server
    // exists.
    LoopbackServer m_server;
};

}  // namespace

// Runs the integration against states it registers itself. Calls go in through `app`, requests are
// recorded by `service`, and what the integration sends out is read from the events of `shell`.
// The tasks don't run unless a test starts them, so most tests call run_pulse or run_activity
// directly and check the delay they return.
class GithubTest : public IntegrationsFixture {
protected:
    // The limit must be set before restart(), which builds the Github state from `timing`. Tests
    // that change `timing` later call restart() again for the same reason.
    void SetUp() override {
        IntegrationsFixture::SetUp();
        timing.request_limit = 10s;
        restart(service.base());
        pimu::PAUSED.store(false);
    }
    // PAUSED belongs to the whole process, not to the fixture, so a test that ends while paused
    // would otherwise stop the fetches of the next one.
    void TearDown() override {
        pimu::PAUSED.store(false);
        IntegrationsFixture::TearDown();
    }
    // Registers the application's states anew: GitHub at `github_base`, the GitHub state with the
    // fixture's timing, and settings with the integration active.
    void restart(const std::string& github_base) {
        // The old Github state goes with its cache, running flags and wake permits. A reference
        // taken from state() before this call must not be used after it.
        states->clear();
        integrations::Endpoints where;
        where.github = github_base;
        states->manage(std::make_shared<integrations::Endpoints>(where));
        states->manage(std::make_shared<integrations::Github>(timing));
        shared = std::make_shared<pimu::Shared>(pimu::settings::Settings{}, nullptr);
        states->manage(shared);
        // As start-up wires it: the secret store tells the integration when the token changes.
        states->manage(std::make_shared<pimu::secrets::GithubTokenChanged>(
            pimu::secrets::GithubTokenChanged{integrations::github_token_changed}));
        // Comes after `shared` has been replaced, because set_active() writes to the settings that
        // `shared` holds.
        set_active(true);
    }
    // Changes the address in place and keeps the Github state with its cache, where restart()
    // would begin with an empty one.
    void use_github(const std::string& base) { states->get<integrations::Endpoints>()->github = base; }
    // The list is emptied first, so repeated calls can't add the integration twice. The settings
    // stay locked until `live` goes out of scope.
    void set_active(bool on) {
        auto live = shared->lock_settings();
        auto& list = live->activeIntegrations;
        list.clear();
        if (on)
            list.push_back("integration_github");
    }
    // Looks the state up on each call, so it finds the one registered by the latest restart().
    integrations::Github& state() { return integrations::github(app); }
    // The same JSON that updates carry as "data". An empty cache gives {}.
    [[nodiscard]] Json cached_snapshot() { return integrations::github_snapshot(state()); }
    // Returns the payloads in the order they were sent. One payload is a whole JSON array, so
    // several alerts of one pulse count as one entry.
    [[nodiscard]] std::vector<std::string> alerts() const {
        std::vector<std::string> out;
        for (const auto& e : shell.events())
            if (e.event == "github-alerts")
                out.push_back(e.payload_json);
        return out;
    }
    // Reads the whole file, so a search also finds lines written earlier in the same test.
    [[nodiscard]] std::string log() const { return read_text(home.data() / "pimu.log"); }
    // Pulse and activity queries go to the same path, so an activity request made after this call
    // gets the pulse answer too.
    void script_pulse(const Json& answer) { service.script("/graphql", 200, answer.dump()); }

    // The source for restart(), and also what tests compare the returned delays with.
    integrations::GithubTiming timing;
    std::shared_ptr<pimu::Shared> shared;
};

// A test's faster clock divides the tasks' delays, periods and freshness; the request limit stays
// real, so that a slow answer is not cut short.
TEST(GithubClock, AFasterClockDividesTheTasksTimesButNotTheRequestLimit) {
    const integrations::GithubTiming real;
    // At rate 10 a first delay of 10 s becomes 1 s, and the activity period of 30 min becomes 3
    // min.
    const auto fast = integrations::at_rate(real, 10);
    EXPECT_EQ(fast.pulse_first, 1s);
    EXPECT_EQ(fast.pulse_pending, 6s);
    EXPECT_EQ(fast.pulse_idle, 30s);
    EXPECT_EQ(fast.activity_first, 1500ms);
    EXPECT_EQ(fast.activity_period, 3min);
    // Freshness is counted in milliseconds, unlike the delays: 60,000 / 10 = 6,000 for the pulse
    // and 300,000 / 10 = 30,000 for the activity.
    EXPECT_EQ(fast.pulse_fresh_ms, 6'000);
    EXPECT_EQ(fast.activity_fresh_ms, 30'000);
    EXPECT_EQ(fast.request_limit, real.request_limit);
    // Rate 1 must change nothing, so that the same call can serve the normal clock.
    const auto same = integrations::at_rate(real, 1);
    EXPECT_EQ(same.pulse_first, real.pulse_first);
    EXPECT_EQ(same.activity_period, real.activity_period);
    EXPECT_EQ(same.pulse_fresh_ms, real.pulse_fresh_ms);
}

TEST_F(GithubTest, RequestsAreSentByteForByte) {
    // The sizes pin each space and line feed of the queries. An intended change to a query needs
    // its new size here.
    EXPECT_EQ(integrations::PULSE_QUERY.size(), 919u);
    EXPECT_EQ(integrations::ACTIVITY_QUERY.size(), 264u);
    set_secret("github-token", "ghp_tok");
    // Only the requests are compared below, so the content of the answers doesn't matter and an
    // empty account is enough.
    service.script("/user", 200, "{}");
    integrations::fetch_github_account(app);
    (void)integrations::run_pulse(app);
    (void)integrations::run_activity(app);

    // The order of the headers is part of the expectation, as the recorded text is compared as a
    // whole.
    auto get = [&](const std::string& target) {
        return "GET " + target + " HTTP/1.1\r\nHost: " + service.host() +
               "\r\nAuthorization: Bearer ghp_tok\r\nAccept: application/vnd.github+json\r\nUser-Agent: Pimu\r\n\r\n";
    };
    // The length is that of the JSON body, not of the query: `{"query":""}` adds 12 bytes, and
    // each line feed of the query is escaped to two. The pulse body is therefore longer than 919 +
    // 12 bytes.
    auto post = [&](std::string_view query) {
        const std::string body = Json{{"query", query}}.dump();
        return "POST /graphql HTTP/1.1\r\nHost: " + service.host() +
               "\r\nAuthorization: Bearer ghp_tok\r\nContent-Type: application/json\r\nUser-Agent: Pimu\r\n"
               "Content-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    // The calls above run one after another on this thread, so the order is fixed: the account,
    // its repositories, the pulse, the activity.
    EXPECT_EQ(service.requests(),
              (std::vector<std::string>{get("/user"), get("/user/repos?per_page=100&affiliation=owner&sort=pushed"),
                                        post(integrations::PULSE_QUERY), post(integrations::ACTIVITY_QUERY)}));
    // The first lines of each query as sent: a leading line feed, two spaces per level.
    EXPECT_TRUE(integrations::PULSE_QUERY.starts_with("\nquery {\n  viewer {\n    login\n"));
    EXPECT_TRUE(integrations::ACTIVITY_QUERY.ends_with("          }\n        }\n      }\n    }\n  }\n}\n"));
}

// The cases share one Github state and run in order, so counts stored by one case are still cached
// in the next. The check after the loop depends on this order.
TEST_F(GithubTest, AccountCountsAndErrors) {
    struct Case {
        const char* name;
        int user_status;
        std::string user;
        int repos_status;
        std::string repos;
        const char* want;  // the last update sent, or "" for none
    };
    // The first case gives 10 + 3 = 13 repositories, as the 5 is ignored, and 4 + 1 = 5 stars, as
    // a fraction, a missing count and an entry that is no object add nothing. The second falls
    // back to the total: 10 + 5 = 15. In the third the owned count is present but a string, so it
    // adds 0 and the total stays unused.
    const std::vector<Case> cases = {
        {"owned private repositories win over the total", 200,
         R"({"public_repos":10,"owned_private_repos":3,"total_private_repos":5})", 200,
         R"([{"stargazers_count":4},{"stargazers_count":2.5},{"name":"x"},7,{"stargazers_count":1}])",
         R"({"id":"integration_github","data":{"totalRepos":13,"totalStars":5},"error":null,"event":null})"},
        {"without owned private repositories the total counts", 200, R"({"public_repos":10,"total_private_repos":5})",
         200, "[]", R"({"id":"integration_github","data":{"totalRepos":15,"totalStars":0},"error":null,"event":null})"},
        {"an owned count that is no integer gives 0 without falling back; stars fail quietly", 200,
         R"({"public_repos":10,"owned_private_repos":"3","total_private_repos":5})", 500, "[]",
         R"({"id":"integration_github","data":{"totalRepos":10,"totalStars":0},"error":null,"event":null})"},
        {"a body that is not JSON counts as empty; a repository list that is no array", 200, "<html>", 200, "{}",
         R"({"id":"integration_github","data":{"totalRepos":0,"totalStars":0},"error":null,"event":null})"},
        {"403 lacks the scope", 403, "", 200, "[]",
         R"({"id":"integration_github","data":{},"error":"Token lacks the needed scope","event":null})"},
        {"401 is an invalid key", 401, "", 200, "[]",
         R"x({"id":"integration_github","data":{},"error":"Invalid API key (401)","event":null})x"},
        {"any other status", 502, "", 200, "[]",
         R"({"id":"integration_github","data":{},"error":"API error 502","event":null})"},
    };
    set_secret("github-token", "t");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service.script("/user", c.user_status, c.user);
        service.script("/user/repos?per_page=100&affiliation=owner&sort=pushed", c.repos_status, c.repos);
        // Cleared for each case, so that exactly one update can be expected from each fetch.
        shell.clear_events();
        integrations::fetch_github_account(app);
        ASSERT_EQ(raw_updates().size(), 1u);
        EXPECT_EQ(raw_updates().back(), c.want);
    }
    // An error leaves the cached counts as they were.
    EXPECT_EQ(cached_snapshot().dump(), R"({"totalRepos":0,"totalStars":0})");
}

TEST_F(GithubTest, AnUnreachableGithubOrNoTokenSendsNothing) {
    integrations::fetch_github_account(app);  // no token
    EXPECT_TRUE(raw_updates().empty());
    EXPECT_TRUE(service.requests().empty());
    set_secret("github-token", "t");
    // Nothing is expected to listen on this loopback port, so the connection fails without waiting
    // for the time limit.
    use_github("http://127.0.0.1:1");
    integrations::fetch_github_account(app);
    // The return value is the delay before the next pulse. A failed request gives the idle delay,
    // not the shorter one for running checks.
    EXPECT_EQ(integrations::run_pulse(app), timing.pulse_idle);
    EXPECT_TRUE(raw_updates().empty());
    // The failed pulse leaves its trace only in the log, as no update was sent.
    EXPECT_NE(log().find("github pulse: no connection"), std::string::npos);
}

TEST_F(GithubTest, AnAnswerThatDoesNotArriveInFullKeepsTheCachedCounts) {
    set_secret("github-token", "t");
    const std::string user = "/user", repos = "/user/repos?per_page=100&affiliation=owner&sort=pushed";
    service.script(user, 200, R"({"public_repos":4})");
    service.script(repos, 200, R"([{"stargazers_count":9}])");
    integrations::fetch_github_account(app);
    // The counts 4 and 9 are the state that each failing case below has to leave untouched.
    ASSERT_EQ(cached_snapshot().dump(), R"({"totalRepos":4,"totalStars":9})");

    // A valid start of each answer; the rest never comes, or the whole would be too large.
    struct Case {
        const char* name;
        std::string target;
        // The length given in the headers. The body really sent is the 17 bytes of
        // `{"public_repos":4`, so 4096 promises bytes that never come, and 9 MiB exceeds the size
        // limit.
        std::uint64_t announced;
    };
    const std::vector<Case> cases = {
        {"the account cut off", user, 4096},
        {"the account over the size limit", user, 9 * 1024 * 1024},
        {"the star list cut off", repos, 4096},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both targets get a good answer first, and then the one under test is replaced. Each case
        // thus has a single bad answer, also when only the star list is cut off and the account
        // itself arrived.
        service.script(user, 200, R"({"public_repos":4})");
        service.script(repos, 200, R"([{"stargazers_count":9}])");
        service.script(c.target, {200, R"({"public_repos":4)", {}, c.announced});
        shell.clear_events();
        integrations::fetch_github_account(app);
        // A cut-off star list differs from one answered with status 500: the latter counts as 0
        // stars and is still sent, while here the whole fetch is dropped.
        EXPECT_TRUE(raw_updates().empty());
        EXPECT_EQ(cached_snapshot().dump(), R"({"totalRepos":4,"totalStars":9})");
    }

    // An answer that stalls after its headers is ended by the time limit, with the same outcome.
    LoopbackServer stalled(LoopbackServer::announce(100, "{"));
    // Shortened from 10 s to keep the test quick. It takes effect only through the restart() that
    // follows.
    timing.request_limit = 1s;
    restart("http://127.0.0.1:" + std::to_string(stalled.port()));
    integrations::fetch_github_account(app);
    EXPECT_TRUE(raw_updates().empty());
    // The restart emptied the cache, so {} shows that the stalled answer stored nothing, not even
    // zeros.
    EXPECT_EQ(cached_snapshot().dump(), "{}");
}

TEST_F(GithubTest, PulseIsParsedFromTheAnswer) {
    set_secret("github-token", "t");
    // An archived repository and one without a default branch are left out of mainCI. One whose
    // branch has no target stays, with an unknown check and a null head.
    Json archived = repo_node("me/old", "FAILURE");
    archived["isArchived"] = true;
    Json no_branch = repo_node("me/empty", "SUCCESS");
    no_branch["defaultBranchRef"] = nullptr;
    Json no_target = repo_node("me/bare", "SUCCESS");
    no_target["defaultBranchRef"].erase("target");
    // With no commit nodes at all, the head becomes null and the check unknown. An unfamiliar
    // review decision gives "unknown", while a null one gives "pending", as you/c#3 shows.
    Json draft = pr_node("me/b", 7, nullptr, nullptr, "whatever");
    draft["isDraft"] = true;
    draft["commits"]["nodes"] = Json::array();
    // A number that is no integer can't form an id such as "me/a#9", so the whole entry is
    // dropped.
    Json fraction = pr_node("me/a", 9, "SUCCESS");
    fraction["number"] = 9.5;
    // A review request without "commits" must still be listed. Only its check and head are lost.
    Json review = pr_node("you/c", 3, "SUCCESS");
    review.erase("commits");
    // The spellings vary on purpose: "error", "Expected" and "approved" have to be recognised
    // whatever their case. "NEUTRAL" is no known state and becomes "unknown". Entries that are no
    // usable pull request are skipped without spoiling the rest of the list.
    const Json answer = pulse_answer(
        Json::array({pr_node("me/a", 1, "error", "s1", "approved"),
                     pr_node("me/a", 1, "SUCCESS", "s2"),  // a repeat: the first stays
                     pr_node("me/a", 2, "Expected", "s3", "CHANGES_REQUESTED"),
                     pr_node("me/a", 4, "NEUTRAL", "s4", "REVIEW_REQUIRED"), draft, fraction, "not an object"}),
        Json::array({repo_node("me/a", "SUCCESS"), archived, no_branch, no_target}),
        Json::array({review, review, Json::object()}));
    script_pulse(answer);
    EXPECT_EQ(integrations::run_pulse(app), timing.pulse_pending);  // me/a#2's checks are running

    Json pulse = cached_snapshot()["pulse"];
    // The time of the fetch changes with each run, so it is taken out of the exact comparison and
    // checked by its range further down.
    pulse.erase("fetchedAt");
    const std::string gh = "https://github.com/";
    EXPECT_EQ(
        pulse.dump(),
        R"({"login":"octo","myPRs":[)"
        R"({"id":"me/a#1","title":"T1","url":")" +
            gh +
            R"(me/a/pull/1","repo":"me/a","number":1,"isDraft":false,"ci":"failure","review":"approved","headSha":"s1"},)"
            R"({"id":"me/a#2","title":"T2","url":")" +
            gh +
            R"(me/a/pull/2","repo":"me/a","number":2,"isDraft":false,"ci":"pending","review":"changesRequested","headSha":"s3"},)"
            R"({"id":"me/a#4","title":"T4","url":")" +
            gh +
            R"(me/a/pull/4","repo":"me/a","number":4,"isDraft":false,"ci":"unknown","review":"pending","headSha":"s4"},)"
            R"({"id":"me/b#7","title":"T7","url":")" +
            gh +
            R"(me/b/pull/7","repo":"me/b","number":7,"isDraft":true,"ci":"unknown","review":"unknown","headSha":null}],)"
            R"("toReview":[{"id":"you/c#3","title":"T3","url":")" +
            gh +
            R"(you/c/pull/3","repo":"you/c","number":3,"isDraft":false,"ci":"unknown","review":"pending","headSha":null}],)"
            R"("mainCI":[{"repo":"me/a","url":")" +
            gh + R"(me/a","branch":"main","ci":"success","headSha":"m1"},)" + R"({"repo":"me/bare","url":")" + gh +
            R"(me/bare","branch":"main","ci":"unknown","headSha":null}]})");
    // The bound also checks the unit: a time in seconds would be about a thousand times smaller
    // and fail.
    EXPECT_GT(cached_snapshot()["pulse"]["fetchedAt"].get<std::int64_t>(), 1'700'000'000'000);
    // The first pulse raises nothing, even with a failed check.
    EXPECT_TRUE(alerts().empty());
    EXPECT_EQ(raw_updates().size(), 1u);
}

TEST_F(GithubTest, AnswersThatAreNotUsable) {
    set_secret("github-token", "t");
    struct Case {
        const char* name;
        int status;
        std::string body;
        const char* log_line;  // "" for none
    };
    // The cases differ in what they log, but none may store a pulse or send an update. Errors are
    // reported by their number, so two messages give "errors: 2".
    const std::vector<Case> cases = {
        {"HTTP error", 502, "{}", "github pulse HTTP 502"},
        {"not JSON", 200, "<html>", ""},
        {"errors and data null", 200, R"({"errors":[{"message":"x"},{"message":"y"}],"data":null})",
         "github pulse GraphQL errors: 2"},
        {"no viewer", 200, R"({"data":{"viewer":null}})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service.script("/graphql", c.status, c.body);
        EXPECT_EQ(integrations::run_pulse(app), timing.pulse_idle);
        // An empty expectation is recognised by its first character, the terminating zero. Those
        // cases make no check of the log.
        if (*c.log_line) {
            EXPECT_NE(log().find(c.log_line), std::string::npos);
        }
    }
    EXPECT_TRUE(raw_updates().empty());
    // Errors beside an object "data" are logged and the data is used.
    Json answer = pulse_answer(Json::array());
    // The earlier case logged two errors, so the search for "errors: 1" below can only match this
    // answer.
    answer["errors"] = Json::array({Json{{"message", "partial"}}});
    script_pulse(answer);
    EXPECT_EQ(integrations::run_pulse(app), timing.pulse_idle);
    EXPECT_NE(log().find("github pulse GraphQL errors: 1"), std::string::npos);
    EXPECT_EQ(cached_snapshot()["pulse"]["login"], "octo");
}

TEST_F(GithubTest, ActivityIsParsedFromTheCalendar) {
    set_secret("github-token", "t");
    // The fields are taken as Json so that a case can pass a value of the wrong type.
    auto day = [](const char* date, const Json& count, const Json& level, const Json& weekday) {
        return Json{{"date", date}, {"contributionCount", count}, {"contributionLevel", level}, {"weekday", weekday}};
    };
    // A day is dropped when its count is a fraction, its weekday is above 255 or its level is no
    // string. A level that is a string but not an exact name is kept as 0: "third_quartile" in
    // small letters is, unlike the check states of a pulse, not recognised. Of the four weeks two
    // remain, as a week without valid days disappears and doesn't stay as an empty list.
    const Json weeks = Json::array({
        {{"contributionDays",
          Json::array({day("2026-01-04", 0, "NONE", 0), day("2026-01-05", 3, "FIRST_QUARTILE", 1),
                       day("2026-01-06", 9, "FOURTH_QUARTILE", 255), day("2026-01-07", 5, "third_quartile", 3)})}},
        {{"contributionDays", Json::array({day("2026-01-11", 1.5, "NONE", 0), day("2026-01-12", 1, "NONE", 256),
                                           day("2026-01-13", 1, 2, 2)})}},  // every day fails: the week goes
        {{"contributionDays", "none"}},
        {{"contributionDays",
          Json::array({day("2026-01-18", 12, "SECOND_QUARTILE", 0), day("2026-01-19", 30, "THIRD_QUARTILE", 1)})}},
    });
    auto answer = [&](const Json& total) {
        return Json{{"data",
                     {{"viewer",
                       {{"login", "octo"},
                        {"contributionsCollection",
                         {{"contributionCalendar", {{"totalContributions", total}, {"weeks", weeks}}}}}}}}}};
    };
    service.script("/graphql", 200, answer(1234).dump());
    // The activity has one period for success and failure alike: the rejected answer below returns
    // the same delay.
    EXPECT_EQ(integrations::run_activity(app), timing.activity_period);
    Json activity = cached_snapshot()["activity"];
    activity.erase("fetchedAt");
    EXPECT_EQ(activity.dump(), R"({"total":1234,"weeks":[[{"date":"2026-01-04","count":0,"level":0,"weekday":0},)"
                               R"({"date":"2026-01-05","count":3,"level":1,"weekday":1},)"
                               R"({"date":"2026-01-06","count":9,"level":4,"weekday":255},)"
                               R"({"date":"2026-01-07","count":5,"level":0,"weekday":3}],)"
                               R"([{"date":"2026-01-18","count":12,"level":2,"weekday":0},)"
                               R"({"date":"2026-01-19","count":30,"level":3,"weekday":1}]]})");
    // A total that is no integer stores nothing: the cached activity stays.
    service.script("/graphql", 200, answer("many").dump());
    // Drops the update of the first activity, so that the check for none covers only the rejected
    // answer.
    shell.clear_events();
    EXPECT_EQ(integrations::run_activity(app), timing.activity_period);
    EXPECT_TRUE(raw_updates().empty());
    EXPECT_EQ(cached_snapshot()["activity"]["total"], 1234);
}

// Pull requests are matched by id and their heads compared. On the same head only certain changes
// of the check count, while a new head or a new pull request is judged by its finished check
// alone. Branches raise alerts for failures only, and a review request only when its id is new.
TEST(GithubAlerts, DerivedAgainstThePreviousPulse) {
    using K = GithubAlert::Kind;
    auto pulse = [](std::vector<PullRequest> mine, std::vector<integrations::BranchCi> main = {},
                    std::vector<PullRequest> review = {}) {
        GithubPulse p;
        p.myPRs = std::move(mine);
        p.mainCI = std::move(main);
        p.toReview = std::move(review);
        return p;
    };
    auto branch = [](const char* repo, CiState ci, std::optional<std::string> sha = "m") {
        return integrations::BranchCi{repo, "u", "main", ci, std::move(sha)};
    };
    // `want` is compared element by element, so it fixes the order of the alerts as well as their
    // content.
    struct Case {
        const char* name;
        GithubPulse before, after;
        std::vector<GithubAlert> want;
    };
    // The head decides between similar cases: failure to success on head "a" is quiet, but from
    // "a" to "b" it raises ciPassed. Likewise a failure that stays is quiet, and one on a new head
    // is raised again.
    const std::vector<Case> cases = {
        {"pending to success passes",
         pulse({pr("p#1", CiState::pending)}),
         pulse({pr("p#1", CiState::success)}),
         {{K::ciPassed, "p#1"}}},
        {"success stays success", pulse({pr("p#1", CiState::success)}), pulse({pr("p#1", CiState::success)}), {}},
        {"success to failure on the same head fails",
         pulse({pr("p#1", CiState::success)}),
         pulse({pr("p#1", CiState::failure)}),
         {{K::ciFailed, "p#1"}}},
        {"failure to success on the same head is quiet",
         pulse({pr("p#1", CiState::failure)}),
         pulse({pr("p#1", CiState::success)}),
         {}},
        {"unknown to success on the same head is quiet",
         pulse({pr("p#1", CiState::unknown)}),
         pulse({pr("p#1", CiState::success)}),
         {}},
        {"a failure that stays is quiet",
         pulse({pr("p#1", CiState::failure)}),
         pulse({pr("p#1", CiState::failure)}),
         {}},
        {"a new head that already failed fails again",
         pulse({pr("p#1", CiState::failure, "a")}),
         pulse({pr("p#1", CiState::failure, "b")}),
         {{K::ciFailed, "p#1"}}},
        {"a new head that passed",
         pulse({pr("p#1", CiState::failure, "a")}),
         pulse({pr("p#1", CiState::success, "b")}),
         {{K::ciPassed, "p#1"}}},
        {"no head before and after is the same head",
         pulse({pr("p#1", CiState::success, std::nullopt)}),
         pulse({pr("p#1", CiState::failure, std::nullopt)}),
         {{K::ciFailed, "p#1"}}},
        {"a new pull request with checks done",
         pulse({}),
         pulse({pr("p#2", CiState::success), pr("p#3", CiState::failure), pr("p#4", CiState::pending)}),
         {{K::ciPassed, "p#2"}, {K::ciFailed, "p#3"}}},
        {"a branch that fails",
         pulse({}, {branch("me/a", CiState::success)}),
         pulse({}, {branch("me/a", CiState::failure)}),
         {{K::mainFailed, "me/a"}}},
        {"a branch that stays failing",
         pulse({}, {branch("me/a", CiState::failure)}),
         pulse({}, {branch("me/a", CiState::failure)}),
         {}},
        {"a failing branch with a new head",
         pulse({}, {branch("me/a", CiState::failure, "m1")}),
         pulse({}, {branch("me/a", CiState::failure, "m2")}),
         {{K::mainFailed, "me/a"}}},
        {"a new failing branch", pulse({}), pulse({}, {branch("me/b", CiState::failure)}), {{K::mainFailed, "me/b"}}},
        {"a review request raises once",
         pulse({}, {}, {pr("r#1", CiState::unknown)}),
         pulse({}, {}, {pr("r#1", CiState::unknown), pr("r#2", CiState::unknown)}),
         {{K::reviewRequested, "r#2"}}},
        {"in order: pull requests, branches, reviews",
         pulse({pr("p#1", CiState::pending)}),
         pulse({pr("p#1", CiState::success)}, {branch("me/a", CiState::failure)}, {pr("r#1", CiState::unknown)}),
         {{K::ciPassed, "p#1"}, {K::mainFailed, "me/a"}, {K::reviewRequested, "r#1"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(integrations::derive_github_alerts(c.before, c.after), c.want);
    }
    // A branch alert names its repository under "repo". The pull request alert carries its id
    // under "prId".
    EXPECT_EQ(integrations::to_json(std::vector<GithubAlert>{{K::mainFailed, "me/a"}, {K::ciPassed, "me/a#1"}}).dump(),
              R"([{"kind":"mainFailed","repo":"me/a"},{"kind":"ciPassed","prId":"me/a#1"}])");
}

TEST_F(GithubTest, ASecondPulseSendsItsAlertsAfterTheSnapshot) {
    set_secret("github-token", "t");
    script_pulse(
        pulse_answer(Json::array({pr_node("me/a", 1, "PENDING")}), Json::array({repo_node("me/a", "SUCCESS")})));
    // The running check gives the shorter delay. This pulse becomes the earlier one that the next
    // is compared with, and it raises nothing itself.
    EXPECT_EQ(integrations::run_pulse(app), timing.pulse_pending);
    script_pulse(pulse_answer(Json::array({pr_node("me/a", 1, "SUCCESS")}), Json::array({repo_node("me/a", "ERROR")}),
                              Json::array({pr_node("you/b", 5, nullptr)})));
    // No pull request of the user's own has a running check any more, so the delay returns to
    // idle.
    EXPECT_EQ(integrations::run_pulse(app), timing.pulse_idle);
    // All three alerts travel in one event, in the order pull requests, branches, reviews.
    EXPECT_EQ(alerts(), (std::vector<std::string>{R"([{"kind":"ciPassed","prId":"me/a#1"},)"
                                                  R"({"kind":"mainFailed","repo":"me/a"},)"
                                                  R"({"kind":"reviewRequested","prId":"you/b#5"}])"}));
    const auto& events = shell.events();
    // Guards the index below: size() - 2 would wrap around with fewer than two events.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2].event, "integration");
    EXPECT_EQ(events.back().event, "github-alerts");
    EXPECT_EQ(events.back().target, "island");
}

TEST_F(GithubTest, ATokenChangeDuringARequestStoresNothing) {
    // Declared before the future `run`, so it is destroyed after it. A future from std::async
    // waits in its destructor for the call to end, and the server has to live until then.
    HeldGraphql held;
    use_github(held.base());
    set_secret("github-token", "old");
    // A failing check on a new pull request would raise an alert against any earlier pulse.
    state().with_cache([](integrations::Github::Cache& cache) { cache.pulse = GithubPulse{"octo", {}, {}, {}, 1}; });
    held.answer(pulse_answer(Json::array({pr_node("me/a", 1, "FAILURE")})).dump());
    // The request runs on its own thread because it blocks until release(), while this thread
    // changes the token in between.
    auto run = std::async(std::launch::async, [&] { return integrations::run_pulse(app); });
    // From here on the request with the old token is known to be on its way. Changing the token
    // earlier could let the pulse start with the new one and prove nothing.
    ASSERT_TRUE(held.wait_arrived());
    EXPECT_TRUE(state().pulse_running.load());
    set_secret("github-token", "new");
    // The new token is stored first, so that whatever the notice starts already reads the new one.
    integrations::github_token_changed(app);
    held.release();
    ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(run.get(), timing.pulse_idle);
    // The flag must also be cleared when an answer is thrown away. If it stayed set, later calls
    // to github_refresh would never wake the pulse.
    EXPECT_FALSE(state().pulse_running.load());
    // Two things have to hold here: the token change removed the seeded pulse, and the late answer
    // didn't put a new one in its place.
    EXPECT_FALSE(cached_snapshot().contains("pulse"));
    EXPECT_TRUE(alerts().empty());
    // The token change sent the emptied snapshot; the new token's account fetch may follow, but no
    // update ever carries the old token's pulse.
    const auto sent = updates();
    ASSERT_FALSE(sent.empty());
    // The first update has to be the emptied snapshot itself. Later ones are only checked for the
    // absence of a pulse, as their number depends on timing.
    EXPECT_EQ(sent.front()["data"], Json::object());
    for (const auto& update : sent)
        EXPECT_FALSE(update["data"].contains("pulse")) << update.dump();
}

TEST_F(GithubTest, ARefreshDuringAPulseRequestDoesNotAskAgain) {
    HeldGraphql held;
    use_github(held.base());
    set_secret("github-token", "t");
    held.answer(pulse_answer(Json::array()).dump());
    auto run = std::async(std::launch::async, [&] { return integrations::run_pulse(app); });
    ASSERT_TRUE(held.wait_arrived());
    integrations::refresh_integration(app, "integration_github");
    // The answer on its way is as fresh as a second request would be; the stale activity wakes.
    EXPECT_FALSE(state().pulse_wake.has_permit());
    // No task runs in this test, so nothing uses up the permit and it can be read after the call.
    EXPECT_TRUE(state().activity_wake.has_permit());
    held.release();
    ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
    // Shows that the request under way did deliver its pulse, so leaving out the second one lost
    // nothing.
    ASSERT_TRUE(cached_snapshot().contains("pulse"));
    // Once it is in, a refresh wakes the pulse again, however fresh it is.
    integrations::refresh_integration(app, "integration_github");
    // The pulse is only moments old, and github_refresh would leave it alone. refresh_integration
    // ignores the age and holds back only for a running request.
    EXPECT_TRUE(state().pulse_wake.has_permit());
}

TEST_F(GithubTest, TokenChangesEmptyTheCacheAndWakeBothTasks) {
    set_secret("github-token", "t1");
    service.script("/user", 200, R"({"public_repos":2})");
    integrations::fetch_github_account(app);
    // Pulse and activity are put straight into the cache, which saves scripting their answers. The
    // counts come from the fetch above.
    state().with_cache([](integrations::Github::Cache& cache) {
        cache.pulse = GithubPulse{"octo", {}, {}, {}, 1};
        cache.activity = integrations::GithubActivity{5, {}, 1};
    });
    shell.clear_events();

    // A new token: only the old counts remain, then the new account's counts arrive.
    service.script("/user", 200, R"({"public_repos":7})");
    // Goes through the real secret store, so the call to github_token_changed comes from the
    // handler that restart() registered, not from the test.
    ASSERT_TRUE(pimu::secrets::secret_set(app, "github-token", "t2").has_value());
    EXPECT_TRUE(state().pulse_wake.has_permit());
    EXPECT_TRUE(state().activity_wake.has_permit());
    // The second update depends on a fetch that may still be running when secret_set returns, so
    // the test has to wait for it.
    ASSERT_TRUE(wait_until([&] { return raw_updates().size() >= 2; }));
    EXPECT_EQ(raw_updates(),
              (std::vector<std::string>{
                  R"({"id":"integration_github","data":{"totalRepos":2,"totalStars":0},"error":null,"event":null})",
                  R"({"id":"integration_github","data":{"totalRepos":7,"totalStars":0},"error":null,"event":null})"}));

    // Clearing it empties everything at once; the woken tasks then find no token and ask nothing.
    shell.clear_events();
    // Taken before the token is cleared, so that a request caused by the clearing itself would
    // show up in the final comparison.
    const auto asked = service.requests().size();
    ASSERT_TRUE(pimu::secrets::secret_clear(app, "github-token").has_value());
    // There is no wait here: the emptied snapshot must have been sent by the time secret_clear
    // returns.
    EXPECT_EQ(raw_updates(),
              (std::vector<std::string>{R"({"id":"integration_github","data":{},"error":null,"event":null})"}));
    EXPECT_EQ(integrations::run_pulse(app), timing.pulse_idle);
    EXPECT_EQ(integrations::run_activity(app), timing.activity_period);
    EXPECT_EQ(service.requests().size(), asked);
}

TEST_F(GithubTest, RefreshHonoursFreshnessAndRunningRequests) {
    struct Case {
        const char* section;
        std::int64_t age_ms;
        bool running;
        bool wakes_pulse, wakes_activity;
    };
    // The limits are 60 s for the pulse and 300 s for the activity, each tried one second to
    // either side, which leaves room for the time the test itself takes. An age of -5,000 is a
    // fetch time in the future and counts as fresh. An unknown section wakes nothing, however old
    // the cache is.
    const std::vector<Case> cases = {
        {"pulse", 59'000, false, false, false},     {"pulse", 61'000, false, true, false},
        {"pulse", 61'000, true, false, false},      {"pulse", -5'000, false, false, false},
        {"activity", 299'000, false, false, false}, {"activity", 301'000, false, false, true},
        {"activity", 301'000, true, false, false},  {"everything", 900'000, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.section) + " " + std::to_string(c.age_ms));
        // A permit given in one case would stay for the next, so each case begins with a new
        // state. `fresh` has to be fetched after this call.
        restart(service.base());
        auto fresh = states->get<integrations::Github>();
        const std::int64_t at = integrations::now_ms() - c.age_ms;
        fresh->with_cache([&](integrations::Github::Cache& cache) {
            cache.pulse = GithubPulse{"octo", {}, {}, {}, at};
            cache.activity = integrations::GithubActivity{0, {}, at};
        });
        // Both flags and both times are set alike, so only the section passed to github_refresh
        // can make the difference between the two permits.
        fresh->pulse_running = c.running;
        fresh->activity_running = c.running;
        integrations::github_refresh(app, c.section);
        EXPECT_EQ(fresh->pulse_wake.has_permit(), c.wakes_pulse);
        EXPECT_EQ(fresh->activity_wake.has_permit(), c.wakes_activity);
    }
    // Nothing cached yet: both wake.
    restart(service.base());
    auto empty = states->get<integrations::Github>();
    integrations::github_refresh(app, "pulse");
    integrations::github_refresh(app, "activity");
    EXPECT_TRUE(empty->pulse_wake.has_permit());
    EXPECT_TRUE(empty->activity_wake.has_permit());
}

TEST_F(GithubTest, PausedInactiveOrWithoutTokenTheTasksFetchNothing) {
    set_secret("github-token", "t");
    // Token and active integration are in place, so the pause alone has to stop the two calls that
    // follow.
    pimu::PAUSED.store(true);
    EXPECT_EQ(integrations::run_pulse(app), timing.pulse_idle);
    EXPECT_EQ(integrations::run_activity(app), timing.activity_period);
    pimu::PAUSED.store(false);
    set_active(false);
    EXPECT_EQ(integrations::run_pulse(app), timing.pulse_idle);
    // One check covers the three calls above: the service has seen no request since the start of
    // the test.
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(GithubTest, AStalledServerIsEndedByTheTimeLimit) {
    LoopbackServer stalled(LoopbackServer::stall());
    // Without the shorter limit this test would take the fixture's 10 s.
    timing.request_limit = 1s;
    restart("http://127.0.0.1:" + std::to_string(stalled.port()));
    set_secret("github-token", "t");
    auto run = std::async(std::launch::async, [&] { return integrations::run_pulse(app); });
    // Far above the 1 s limit, so a slow machine doesn't fail the test, while a request that never
    // ends is still reported.
    ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(run.get(), timing.pulse_idle);
    // A request that timed out must clear the flag as well, or the pulse would count as running
    // and github_refresh would no longer wake it.
    EXPECT_FALSE(state().pulse_running.load());
    EXPECT_NE(log().find("github pulse: no connection"), std::string::npos);
}

TEST_F(GithubTest, TheTasksRunAndAreWokenEarly) {
    // Both delays have to be set before restart() and start_github_tasks(). With an hour for the
    // activity, an early run can only come from a wake-up.
    timing.pulse_first = 0ms;
    timing.activity_first = std::chrono::hours(1);
    restart(service.base());
    set_secret("github-token", "t");
    script_pulse(pulse_answer(Json::array()));
    integrations::start_github_tasks(app);
    // The pulse runs at once; the activity sleeps for an hour until the refresh wakes it.
    ASSERT_TRUE(wait_until([&] { return cached_snapshot().contains("pulse"); }, 30s));
    EXPECT_FALSE(cached_snapshot().contains("activity"));
    // The one request is that of the pulse. Starting the tasks makes no account fetch.
    EXPECT_EQ(service.requests().size(), 1u);
    integrations::refresh_integration(app, "integration_github");
    // The woken pulse and activity ask beside the account fetch, in any order.
    auto asked = [&](const std::string& target) {
        const auto targets = service.targets();
        return std::count(targets.begin(), targets.end(), target);
    };
    // Three GraphQL requests are needed: the first pulse, the woken pulse and the woken activity.
    // The last gets the pulse answer from the same path, which is enough to prove that it was
    // sent.
    ASSERT_TRUE(wait_until([&] { return asked("/graphql") >= 3; }, 30s));
    // Targets are compared in full, so the request for "/user/repos?..." isn't counted. The single
    // account fetch comes from the refresh.
    EXPECT_EQ(asked("/user"), 1);
    EXPECT_TRUE(cached_snapshot().contains("pulse"));
}
