/*
 * Runs two endless loops that ask GitHub's GraphQL API, one for the pulse (pull requests, review
 * requests, main branches) and one for the contribution activity. Each loop waits on its wake
 * signal, does one blocking run on the pool and waits again for as long as that run answered. A
 * run checks its gates, notes the token generation, sends its query with the running flag set,
 * parses the answer and stores it only if the generation is unchanged. Then the shared snapshot is
 * sent. The pulse run also compares the new result with the cached one, before replacing it, to
 * derive alerts.
 */
#include "integrations/github_pulse.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/flags.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "pages/events.hpp"

namespace pimu::integrations {

namespace asio = boost::asio;

// parse_pulse reads these fields by name, including the alias "reviewRequested", so a renamed
// field must be changed in both places. commits(last: 1) asks for the newest commit alone, whose
// oid and rollup become headSha and ci. The review search asks for no commits and no decision,
// which is why parse_pulse sets those values itself. The lists are cut at 20, 10 and 20 entries,
// so an item can leave a list without being closed.
const std::string_view PULSE_QUERY = R"(
query {
  viewer {
    login
    pullRequests(states: OPEN, first: 20, orderBy: {field: UPDATED_AT, direction: DESC}) {
      nodes {
        number title url isDraft reviewDecision
        repository { nameWithOwner url }
        commits(last: 1) {
          nodes { commit { oid statusCheckRollup { state } } }
        }
      }
    }
    repositories(first: 10, ownerAffiliations: [OWNER], orderBy: {field: PUSHED_AT, direction: DESC}) {
      nodes {
        nameWithOwner url isArchived
        defaultBranchRef {
          name
          target { ... on Commit { oid statusCheckRollup { state } } }
        }
      }
    }
  }
  reviewRequested: search(query: "is:pr is:open review-requested:@me archived:false", type: ISSUE, first: 20) {
    issueCount
    nodes {
      ... on PullRequest {
        number title url isDraft
        author { login }
        repository { nameWithOwner url }
      }
    }
  }
}
)";

// parse_activity walks the same nesting by name, from "viewer" down to "contributionCalendar".
const std::string_view ACTIVITY_QUERY = R"(
query {
  viewer {
    login
    contributionsCollection {
      contributionCalendar {
        totalContributions
        weeks {
          contributionDays {
            date contributionCount contributionLevel weekday
          }
        }
      }
    }
  }
}
)";

namespace {

constexpr std::string_view k_id = "integration_github";

// Changes ASCII letters only and leaves other bytes alone, so the result does not depend on the
// locale.
std::string ascii_upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// A member that is an object, else none.
const Json* object_member(const Json& value, std::string_view key) {
    const Json* m = member(value, key);
    return m && m->is_object() ? m : nullptr;
}

// An integer member that fits a signed 64-bit value, into `out`.
bool int_member(const Json& value, std::string_view key, std::int64_t& out) {
    const Json* m = member(value, key);
    if (!m)
        return false;
    auto n = as_int64(*m);
    if (!n)
        return false;
    out = *n;
    return true;
}

// The "nodes" array of an object; a missing or non-array "nodes" counts as empty.
const Json& json_nodes(const Json* holder) {
    // Static because callers get a reference and loop over it after this function has returned.
    static const Json empty = Json::array();
    if (!holder)
        return empty;
    const Json* nodes = member(*holder, "nodes");
    return nodes && nodes->is_array() ? *nodes : empty;
}

// ci and headSha of a commit object (none: unknown and none).
void read_commit(const Json* commit, CiState& ci, std::optional<std::string>& sha) {
    // Both outputs are reset first, so a missing commit leaves no earlier value behind. A commit
    // without a rollup keeps its sha with ci unknown, and the alerts compare that sha.
    ci = CiState::unknown;
    sha.reset();
    if (!commit)
        return;
    const Json* rollup = object_member(*commit, "statusCheckRollup");
    ci = ci_state_of(rollup ? member(*rollup, "state") : nullptr);
    sha = text_member(*commit, "oid");
}

// Pull requests from a "nodes" list, without repeats; `fill` completes each one kept.
template <typename Fill>
std::vector<PullRequest> pull_requests(const Json& nodes, Fill fill) {
    std::vector<PullRequest> out;
    std::set<std::string, std::less<>> seen;
    for (const auto& node : nodes) {
        auto pr = parse_pull_request(node);
        // The first node with a given id wins, and later ones are dropped without a call to
        // `fill`. An unreadable node is skipped and the rest of the list is kept.
        if (!pr || !seen.insert(pr->id).second)
            continue;
        fill(*pr, node);
        out.push_back(std::move(*pr));
    }
    return out;
}

// True means "do not ask now". The token is read last, so a paused or inactive integration never
// touches the keyring. On false the token is set, which the callers rely on when they dereference
// it.
bool gates_closed(const App& app, std::optional<std::string>& token) {
    if (PAUSED.load(std::memory_order_acquire) || !is_active(app, k_id))
        return true;
    token = secret(app, GITHUB_TOKEN);
    return !token;
}

// Holds a running flag set for the life of one request.
class Running {
public:
    explicit Running(std::atomic<bool>& flag) : m_flag(flag) { m_flag.store(true, std::memory_order_release); }
    // Clearing in the destructor also covers a request that throws. A flag left set would make
    // github_refresh and wake_pulse_now skip their signals from then on. Copying is deleted
    // because a copy's end would clear the flag while the request still runs.
    ~Running() { m_flag.store(false, std::memory_order_release); }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

private:
    std::atomic<bool>& m_flag;
};

// The member pointer lets one search serve pull requests by id and branches by repository. The
// result points into `items`, so it holds only while that vector is unchanged; null means not
// found.
template <typename Item, typename Key>
const Item* find_by(const std::vector<Item>& items, const Key& key, std::string Item::*field) {
    auto it = std::find_if(items.begin(), items.end(), [&](const Item& i) { return i.*field == key; });
    return it == items.end() ? nullptr : &*it;
}

using Run = std::chrono::milliseconds (*)(const App&);

// Wait, run, wait: the run on the blocking pool; a run that throws waits `fallback`.
// Runs one run on the blocking pool and resumes the awaiting task on its own executor with the wait
// the run chose. A run that throws is logged and waits `fallback`.
asio::awaitable<std::chrono::milliseconds> on_blocking_pool(App app, Run run, std::chrono::milliseconds fallback,
                                                            std::string_view what) {
    // Starts as the fallback and is overwritten only when the run returns, so a throwing run
    // leaves the fallback in place. It is shared because the pool thread writes it and the
    // coroutine reads it after resuming.
    auto next = std::make_shared<std::chrono::milliseconds>(fallback);
    auto initiate = [app, run, next, what](auto handler) {
        // The completion handler can be moved but not copied, so it sits behind a shared pointer
        // that both inner lambdas can capture.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        app.runtime().spawn_blocking([app, run, next, what, shared] {
            try {
                *next = run(app);
            } catch (const std::exception& e) {
                append_log(fmt::format("integrations: {} failed: {}", what, e.what()));
            }
            // Posted rather than called here, since a direct call would resume the coroutine on
            // the pool thread instead of its own strand.
            auto executor = asio::get_associated_executor(*shared);
            asio::post(executor, [shared] { std::move (*shared)(); });
        });
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiate), asio::use_awaitable);
    co_return *next;
}

// Wait, run, wait. The state is held for the task's life: its wake signal must outlive every wait.
asio::awaitable<void> task_loop(App app, std::shared_ptr<Github> state, Run run, WakeSignal Github::*wake,
                                std::chrono::milliseconds first, std::chrono::milliseconds fallback,
                                std::string_view what) {
    // The first wait delays the start-up request; a signal can end it early, as it can the later
    // ones.
    co_await ((*state).*wake).wait(first);
    // There is no way out of the loop but an exception, which reaches the completion handler given
    // in start_github_tasks.
    for (;;) {
        const auto next = co_await on_blocking_pool(app, run, fallback, what);
        co_await ((*state).*wake).wait(next);
    }
}

}  // namespace

// Sends one query and blocks until the answer or the request limit. A returned value is the whole
// answer, and its "data" is certain to be an object. Every failure is nullopt: no connection and
// an HTTP refusal are logged, an unreadable body is not.
std::optional<Json> github_graphql(const App& app, const std::string& token, std::string_view query,
                                   std::string_view what) {
    net::Request request;
    request.method = "POST";
    request.url = endpoints(app).github + "/graphql";
    request.headers = {
        {"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}, {"User-Agent", "Pimu"}};
    request.without = {"Accept"};  // GitHub is sent these three headers only
    Json body = Json::object();
    body["query"] = query;
    request.body = json::dump(body);

    auto answer = Client(github(app).timing().request_limit).send(request);
    if (!answer) {
        append_log(fmt::format("github {}: no connection", what));
        return std::nullopt;
    }
    if (!is_success(answer->status)) {
        append_log(fmt::format("github {} HTTP {}", what, answer->status));
        return std::nullopt;
    }
    auto parsed = json::parse(answer->body);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    // GraphQL can report errors beside partial data, so they are logged by number only and the
    // data is still used. Errors with a null "data" end in nullopt at the next check.
    if (const Json* errors = member(*parsed, "errors"); errors && errors->is_array() && !errors->empty())
        append_log(fmt::format("github {} GraphQL errors: {}", what, errors->size()));
    if (!object_member(*parsed, "data"))
        return std::nullopt;
    return std::move(*parsed);
}

// Compared in upper case, so "pending" and "PENDING" are the same. "EXPECTED" counts as pending
// and "ERROR" as failure. A missing or null state, as for a commit without a rollup, is unknown
// and not pending.
CiState ci_state_of(const Json* state) {
    if (!state || !state->is_string())
        return CiState::unknown;
    const std::string s = ascii_upper(state->get<std::string>());
    if (s == "EXPECTED" || s == "PENDING")
        return CiState::pending;
    if (s == "SUCCESS")
        return CiState::success;
    if (s == "FAILURE" || s == "ERROR")
        return CiState::failure;
    return CiState::unknown;
}

// A null or missing decision is unknown; only "REVIEW_REQUIRED" means that a review is pending.
ReviewState review_state_of(const Json* decision) {
    if (!decision || !decision->is_string())
        return ReviewState::unknown;
    const std::string s = ascii_upper(decision->get<std::string>());
    if (s == "APPROVED")
        return ReviewState::approved;
    if (s == "CHANGES_REQUESTED")
        return ReviewState::changesRequested;
    if (s == "REVIEW_REQUIRED")
        return ReviewState::pending;
    return ReviewState::unknown;
}

// Needs a number, title, URL and repository name, and refuses the node when one is missing. The
// ci, review and headSha fields keep their defaults here; the `fill` step of pull_requests sets
// them.
std::optional<PullRequest> parse_pull_request(const Json& node) {
    if (!node.is_object())
        return std::nullopt;
    std::int64_t number = 0;
    if (!int_member(node, "number", number))
        return std::nullopt;
    auto title = text_member(node, "title");
    auto url = text_member(node, "url");
    const Json* repository = object_member(node, "repository");
    auto repo = repository ? text_member(*repository, "nameWithOwner") : std::nullopt;
    if (!title || !url || !repo)
        return std::nullopt;
    PullRequest pr;
    // Built before `repo` is moved from below. Number 42 in "owner/name" gives "owner/name#42",
    // the key for dropping repeats and for matching against the previous pulse.
    pr.id = fmt::format("{}#{}", *repo, number);
    pr.title = std::move(*title);
    pr.url = std::move(*url);
    pr.repo = std::move(*repo);
    pr.number = number;
    const Json* draft = member(node, "isDraft");
    pr.isDraft = draft && draft->is_boolean() && draft->get<bool>();
    return pr;
}

std::optional<ContributionDay> parse_contribution_day(const Json& day) {
    auto date = text_member(day, "date");
    auto level = text_member(day, "contributionLevel");
    std::int64_t count = 0;
    std::int64_t weekday = 0;
    // The weekday is bounded to 0–255 so that the cast to an 8-bit value below cannot change it.
    if (!date || !level || !int_member(day, "contributionCount", count) || !int_member(day, "weekday", weekday) ||
        weekday < 0 || weekday > 255)
        return std::nullopt;
    // The quartile names map to 1 through 4, and any other text, "NONE" included, stays 0. An
    // unfamiliar level thus keeps the day and its count.
    std::uint8_t l = 0;
    if (*level == "FIRST_QUARTILE")
        l = 1;
    else if (*level == "SECOND_QUARTILE")
        l = 2;
    else if (*level == "THIRD_QUARTILE")
        l = 3;
    else if (*level == "FOURTH_QUARTILE")
        l = 4;
    return ContributionDay{std::move(*date), count, l, static_cast<std::uint8_t>(weekday)};
}

// Only a missing "viewer" fails the parse. Missing lists come out empty and a missing login
// becomes an empty text, so a partial answer still replaces the cached pulse.
std::optional<GithubPulse> parse_pulse(const Json& answer, std::int64_t fetched_at) {
    const Json* data = object_member(answer, "data");
    const Json* viewer = data ? object_member(*data, "viewer") : nullptr;
    if (!viewer)
        return std::nullopt;
    GithubPulse pulse;
    pulse.fetchedAt = fetched_at;
    pulse.login = text_member(*viewer, "login").value_or("");
    pulse.myPRs =
        pull_requests(json_nodes(object_member(*viewer, "pullRequests")), [](PullRequest& pr, const Json& node) {
            pr.review = review_state_of(member(node, "reviewDecision"));
            const Json& commits = json_nodes(object_member(node, "commits"));
            // The emptiness test guards back(), which is undefined on an empty array. A pull
            // request without commits gets ci unknown and no sha.
            const Json* commit = commits.empty() ? nullptr : object_member(commits.back(), "commit");
            read_commit(commit, pr.ci, pr.headSha);
        });
    for (const auto& node : json_nodes(object_member(*viewer, "repositories"))) {
        const Json* archived = member(node, "isArchived");
        if (archived && archived->is_boolean() && archived->get<bool>())
            continue;
        auto repo = text_member(node, "nameWithOwner");
        auto url = text_member(node, "url");
        const Json* ref = object_member(node, "defaultBranchRef");
        auto branch = ref ? text_member(*ref, "name") : std::nullopt;
        // A repository without a default branch, such as an empty one, is skipped. A set `branch`
        // also proves `ref` is not null, which the dereference below depends on.
        if (!repo || !url || !branch)
            continue;
        BranchCi entry{std::move(*repo), std::move(*url), std::move(*branch), CiState::unknown, std::nullopt};
        read_commit(object_member(*ref, "target"), entry.ci, entry.headSha);
        pulse.mainCI.push_back(std::move(entry));
    }
    // A listed pull request is waiting for the user's review, so the state is fixed as pending
    // instead of read from the node.
    pulse.toReview =
        pull_requests(json_nodes(object_member(*data, "reviewRequested")), [](PullRequest& pr, const Json&) {
            pr.ci = CiState::unknown;
            pr.review = ReviewState::pending;
            pr.headSha.reset();
        });
    return pulse;
}

std::optional<GithubActivity> parse_activity(const Json& answer, std::int64_t fetched_at) {
    const Json* at = object_member(answer, "data");
    // Goes one level down per step. Once a level is missing the pointer stays null through the
    // remaining steps, and the check below catches it.
    for (std::string_view step : {"viewer", "contributionsCollection", "contributionCalendar"})
        at = at ? object_member(*at, step) : nullptr;
    if (!at)
        return std::nullopt;
    std::int64_t total = 0;
    const Json* weeks = member(*at, "weeks");
    if (!int_member(*at, "totalContributions", total) || !weeks || !weeks->is_array())
        return std::nullopt;
    GithubActivity activity{total, {}, fetched_at};
    for (const auto& week : *weeks) {
        const Json* days = member(week, "contributionDays");
        if (!days || !days->is_array())
            continue;
        // Unreadable days are left out singly, and a week with no day left is dropped. The total
        // is the service's own figure, so it can exceed the sum of the days kept.
        std::vector<ContributionDay> kept;
        for (const auto& day : *days)
            if (auto parsed = parse_contribution_day(day))
                kept.push_back(std::move(*parsed));
        if (!kept.empty())
            activity.weeks.push_back(std::move(kept));
    }
    return activity;
}

// Decides how soon the next pulse runs. The toReview list is left out because its ci is always
// unknown.
bool has_pending(const GithubPulse& pulse) {
    auto pending = [](const auto& item) { return item.ci == CiState::pending; };
    return std::any_of(pulse.myPRs.begin(), pulse.myPRs.end(), pending) ||
           std::any_of(pulse.mainCI.begin(), pulse.mainCI.end(), pending);
}

// Compares two pulses and raises an alert for each change worth telling, in the order pull
// requests, main branches, review requests. An item missing from `previous` counts as new, so one
// that drops off a list and returns can be raised again.
std::vector<GithubAlert> derive_github_alerts(const GithubPulse& previous, const GithubPulse& next) {
    using Kind = GithubAlert::Kind;
    std::vector<GithubAlert> alerts;
    for (const auto& pr : next.myPRs) {
        const PullRequest* before = find_by(previous.myPRs, pr.id, &PullRequest::id);
        // A new pull request or a new head commit has no earlier result to compare with, so a
        // finished check is told at once, even failure after failure.
        if (!before || before->headSha != pr.headSha) {
            if (pr.ci == CiState::success)
                alerts.push_back({Kind::ciPassed, pr.id});
            else if (pr.ci == CiState::failure)
                alerts.push_back({Kind::ciFailed, pr.id});
        } else if (pr.ci == CiState::success && before->ci == CiState::pending) {
            alerts.push_back({Kind::ciPassed, pr.id});
        } else if (pr.ci == CiState::failure && before->ci != CiState::failure) {
            alerts.push_back({Kind::ciFailed, pr.id});
        }
    }
    for (const auto& branch : next.mainCI) {
        if (branch.ci != CiState::failure)
            continue;
        const BranchCi* before = find_by(previous.mainCI, branch.repo, &BranchCi::repo);
        // A failure is told once per commit: the same sha failing again stays silent, while a new
        // commit that also fails raises another alert.
        if (!before || before->headSha != branch.headSha || before->ci != CiState::failure)
            alerts.push_back({Kind::mainFailed, branch.repo});
    }
    for (const auto& pr : next.toReview)
        if (!find_by(previous.toReview, pr.id, &PullRequest::id))
            alerts.push_back({Kind::reviewRequested, pr.id});
    return alerts;
}

// Does one pulse and answers the wait until the next. Closed gates, a failed request and an
// unreadable answer all wait the idle period and leave the cache as it was.
std::chrono::milliseconds run_pulse(const App& app) {
    Github& state = github(app);
    const GithubTiming& timing = state.timing();
    std::optional<std::string> token;
    if (gates_closed(app, token))
        return timing.pulse_idle;
    // Noted before the request, so a token change while it is under way shows up when the answer
    // is stored.
    const std::uint64_t generation = state.generation.load();
    std::optional<Json> answer;
    {
        // The inner block ends the flag with the request, so parsing and storing run with it
        // already cleared.
        Running running(state.pulse_running);
        answer = github_graphql(app, *token, PULSE_QUERY, "pulse");
    }
    if (!answer)
        return timing.pulse_idle;
    auto pulse = parse_pulse(*answer, now_ms());
    if (!pulse)
        return timing.pulse_idle;
    // Must be worked out before the pulse is moved into the cache. By default a pending check
    // brings the next run after 60 000 ms instead of 300 000.
    const auto next = has_pending(*pulse) ? timing.pulse_pending : timing.pulse_idle;

    // The generation check, the comparison and the swap share one lock, so a token change cannot
    // slip between them. No value means the answer was refused, while an empty list means it was
    // stored with nothing to tell. With no cached pulse, as on the first run or after a token
    // change, no alerts are derived, which avoids a burst for everything already there.
    std::optional<std::vector<GithubAlert>> alerts = state.with_cache([&](Github::Cache& cache) {
        if (state.generation.load() != generation)
            return std::optional<std::vector<GithubAlert>>();
        std::vector<GithubAlert> raised;
        if (cache.pulse)
            raised = derive_github_alerts(*cache.pulse, *pulse);
        cache.pulse = std::move(*pulse);
        return std::optional(std::move(raised));
    });
    if (!alerts)
        return next;  // fetched with a token that has since been replaced
    // Sent before the alerts, whose ids refer to entries of this new pulse.
    emit_github_snapshot(app);
    if (!alerts->empty())
        (void)events::emit_to(app.shell(), "island", "github-alerts", to_json(*alerts));
    return next;
}

// Works like run_pulse but raises no alerts. The wait is the same whether the run succeeded,
// failed or was held back by the gates, so a failed request is tried again only after a full
// period or a signal.
std::chrono::milliseconds run_activity(const App& app) {
    Github& state = github(app);
    const auto next = state.timing().activity_period;
    std::optional<std::string> token;
    if (gates_closed(app, token))
        return next;
    const std::uint64_t generation = state.generation.load();
    std::optional<Json> answer;
    {
        Running running(state.activity_running);
        answer = github_graphql(app, *token, ACTIVITY_QUERY, "activity");
    }
    auto activity = answer ? parse_activity(*answer, now_ms()) : std::nullopt;
    if (!activity)
        return next;
    // False when the token changed during the request; the answer is then dropped and no snapshot
    // is sent.
    const bool stored = state.with_cache([&](Github::Cache& cache) {
        if (state.generation.load() != generation)
            return false;
        cache.activity = std::move(*activity);
        return true;
    });
    if (stored)
        emit_github_snapshot(app);
    return next;
}

// Each call starts another pair of loops on the same state, so it belongs in start-up once. Both
// loops hold the state by shared pointer.
void start_github_tasks(const App& app) {
    auto state = app.states().get_or_make<Github>();
    const GithubTiming& timing = state->timing();
    auto& io = app.runtime().io();
    // Each task on a strand of its own: a wake-up is posted there and cannot overtake its wait.
    auto log_end = [](std::string_view what) {
        // The completion handler of a loop. It rethrows the stored exception to get at its
        // message, since an ended loop is not restarted and the log is the only trace. `what` is a
        // view, so it must refer to text that outlives the loop, as the literals below do.
        return [what](std::exception_ptr e) {
            if (!e)
                return;
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                append_log(fmt::format("integrations: the GitHub {} task ended: {}", what, ex.what()));
            } catch (...) {
            }
        };
    };
    asio::co_spawn(asio::make_strand(io),
                   task_loop(app, state, run_pulse, &Github::pulse_wake, timing.pulse_first, timing.pulse_idle,
                             "the GitHub pulse"),
                   log_end("pulse"));
    asio::co_spawn(asio::make_strand(io),
                   task_loop(app, state, run_activity, &Github::activity_wake, timing.activity_first,
                             timing.activity_period, "the GitHub activity"),
                   log_end("activity"));
}

}  // namespace pimu::integrations
