/*
 * Keeps the cached GitHub record and turns it into the JSON the island receives. The account
 * counts are fetched here over REST, while the pulse and activity are filled in by two background
 * tasks that share the same Github state. Changes go into the cache under its lock, and the
 * snapshot is built and sent afterwards as a separate step. A token change raises the generation,
 * clears what belonged to the old token and wakes both tasks. The refresh functions only signal
 * the tasks and never ask GitHub themselves.
 */
#include "integrations/github.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/flags.hpp"
#include "core/i18n.hpp"
#include "core/runtime.hpp"
#include "integrations/poll_clock.hpp"

namespace pimu::integrations {

namespace {

constexpr std::string_view k_id = "integration_github";

// An integer that fits a signed 64-bit value, else 0.
std::int64_t count_of(const Json* value) {
    if (!value)
        return 0;
    return as_int64(*value).value_or(0);
}

Json head_sha(const std::optional<std::string>& sha) {
    return opt_text(sha);
}

// Stars over the first 100 owned repositories. A refused or odd list counts 0; none when the list
// did not arrive in full, which says nothing about the stars.
std::optional<std::int64_t> stars_of(const Client& client, const std::string& base, const std::string& token) {
    net::Request request;
    request.url = base + "/user/repos?per_page=100&affiliation=owner&sort=pushed";
    request.headers = github_headers(token);
    auto answer = client.send(request);
    if (!answer)
        return std::nullopt;
    if (!is_success(answer->status))
        return 0;
    auto list = json::parse(answer->body);
    if (!list || !list->is_array())
        return 0;
    // A repository whose count is missing or not an integer adds 0, and an item that is no object
    // is skipped, so one odd entry does not cost the whole sum.
    std::int64_t stars = 0;
    for (const auto& repo : *list)
        if (repo.is_object())
            stars += count_of(member(repo, "stargazers_count"));
    return stars;
}

}  // namespace

// These words go into the JSON as they are, so changing one changes what the island receives. The
// switch has no default, which lets the compiler warn when a new state is left out.
std::string_view to_text(CiState state) {
    switch (state) {
        case CiState::pending:
            return "pending";
        case CiState::success:
            return "success";
        case CiState::failure:
            return "failure";
        case CiState::unknown:
            break;
    }
    return "unknown";
}

std::string_view to_text(ReviewState state) {
    switch (state) {
        case ReviewState::approved:
            return "approved";
        case ReviewState::changesRequested:
            return "changesRequested";
        case ReviewState::pending:
            return "pending";
        case ReviewState::unknown:
            break;
    }
    return "unknown";
}

Json to_json(const PullRequest& pr) {
    Json out = Json::object();
    out["id"] = pr.id;
    out["title"] = pr.title;
    out["url"] = pr.url;
    out["repo"] = pr.repo;
    out["number"] = pr.number;
    out["isDraft"] = pr.isDraft;
    out["ci"] = to_text(pr.ci);
    out["review"] = to_text(pr.review);
    out["headSha"] = head_sha(pr.headSha);
    return out;
}

Json to_json(const BranchCi& branch) {
    Json out = Json::object();
    out["repo"] = branch.repo;
    out["url"] = branch.url;
    out["branch"] = branch.branch;
    out["ci"] = to_text(branch.ci);
    out["headSha"] = head_sha(branch.headSha);
    return out;
}

Json to_json(const GithubPulse& pulse) {
    // Generic, so that overload resolution picks the to_json for pull requests or for branches by
    // the item type.
    auto list = [](const auto& items) {
        Json out = Json::array();
        for (const auto& item : items)
            out.push_back(to_json(item));
        return out;
    };
    Json out = Json::object();
    out["login"] = pulse.login;
    out["myPRs"] = list(pulse.myPRs);
    out["toReview"] = list(pulse.toReview);
    out["mainCI"] = list(pulse.mainCI);
    out["fetchedAt"] = pulse.fetchedAt;
    return out;
}

// Takes the timing by value and edits the copy. At a rate of 60 the default idle period of 300 000
// ms becomes 5 000 ms and the pulse freshness of 60 000 ms becomes 1 000 ms. A new delay or period
// must be added to one of the two lists, or it stays in real time.
GithubTiming at_rate(GithubTiming timing, double rate) {
    using std::chrono::milliseconds;
    for (auto* period : {&timing.pulse_first, &timing.pulse_pending, &timing.pulse_idle, &timing.activity_first,
                         &timing.activity_period})
        *period = divided(*period, rate);
    for (auto* fresh_ms : {&timing.pulse_fresh_ms, &timing.activity_fresh_ms})
        *fresh_ms = divided(milliseconds(*fresh_ms), rate).count();
    return timing;
}

Json to_json(const GithubActivity& activity) {
    Json weeks = Json::array();
    for (const auto& week : activity.weeks) {
        Json days = Json::array();
        for (const auto& day : week) {
            Json d = Json::object();
            d["date"] = day.date;
            d["count"] = day.count;
            d["level"] = day.level;
            d["weekday"] = day.weekday;
            days.push_back(std::move(d));
        }
        weeks.push_back(std::move(days));
    }
    Json out = Json::object();
    out["total"] = activity.total;
    out["weeks"] = std::move(weeks);
    out["fetchedAt"] = activity.fetchedAt;
    return out;
}

Json to_json(const std::vector<GithubAlert>& alerts) {
    Json out = Json::array();
    for (const auto& alert : alerts) {
        Json a = Json::object();
        switch (alert.kind) {
            case GithubAlert::Kind::ciFailed:
                a["kind"] = "ciFailed";
                break;
            case GithubAlert::Kind::ciPassed:
                a["kind"] = "ciPassed";
                break;
            case GithubAlert::Kind::mainFailed:
                a["kind"] = "mainFailed";
                break;
            case GithubAlert::Kind::reviewRequested:
                a["kind"] = "reviewRequested";
                break;
        }
        // The key depends on the kind: a failed main branch gives {"kind": "mainFailed", "repo":
        // "owner/name"}, the other kinds give "prId" with an id such as "owner/name#42".
        a[alert.kind == GithubAlert::Kind::mainFailed ? "repo" : "prId"] = alert.text;
        out.push_back(std::move(a));
    }
    return out;
}

Github& github(const App& app) {
    // The pointer is let go at the end of this statement, so the reference relies on the
    // application's states keeping the object alive.
    return *app.states().get_or_make<Github>();
}

Json github_snapshot(Github& state) {
    // The whole object is built under one lock, so its parts belong to the same moment. It is
    // returned by value, and callers send it after the lock is released.
    return state.with_cache([](const Github::Cache& cache) {
        Json out = Json::object();
        if (cache.account) {
            out["totalRepos"] = cache.account->totalRepos;
            out["totalStars"] = cache.account->totalStars;
        }
        if (cache.pulse)
            out["pulse"] = to_json(*cache.pulse);
        if (cache.activity)
            out["activity"] = to_json(*cache.activity);
        return out;
    });
}

void emit_github_snapshot(const App& app) {
    emit_update(app, {std::string(k_id), github_snapshot(github(app)), std::nullopt, std::nullopt});
}

std::vector<std::pair<std::string, std::string>> github_headers(const std::string& token) {
    return {{"Authorization", "Bearer " + token}, {"Accept", "application/vnd.github+json"}, {"User-Agent", "Pimu"}};
}

void fetch_github_account(const App& app) {
    auto token = secret(app, GITHUB_TOKEN);
    if (!token)
        return;
    Github& state = github(app);
    const Client client(state.timing().request_limit);
    const std::string base = endpoints(app).github;

    net::Request request;
    request.url = base + "/user";
    request.headers = github_headers(*token);
    auto answer = client.send(request);
    if (!answer)
        return;
    // A refusal is reported to the island, but the cached counts stay untouched.
    if (!is_success(answer->status)) {
        emit_update(app, error_update(std::string(k_id),
                                      api_error(answer->status, i18n::translate("Token lacks the needed scope"))));
        return;
    }
    const Json user = json_or_empty(answer->body);
    const std::int64_t publics = count_of(member(user, "public_repos"));
    // A present "owned_private_repos" wins even when it is not a number.
    const Json* owned = member(user, "owned_private_repos");
    const std::int64_t privates = owned ? count_of(owned) : count_of(member(user, "total_private_repos"));
    // Like a failed "/user", a star list that did not arrive leaves the cached counts as they are.
    const auto stars = stars_of(client, base, *token);
    if (!stars)
        return;

    // Both counts are stored together, only after both requests have ended, so a new repository
    // count is not paired with old stars. With 12 public and 5 private repositories totalRepos is
    // 17.
    state.with_cache([&](Github::Cache& cache) { cache.account = AccountCounts{publics + privates, *stars}; });
    emit_github_snapshot(app);
}

void github_token_changed(const App& app) {
    Github& state = github(app);
    // Must come before the cache is cleared. A pulse or activity stored before the clearing is
    // wiped by it, and one that reaches the lock later finds a changed generation and is refused;
    // the other order would leave a gap between the two.
    state.generation.fetch_add(1);
    // Read before taking the cache lock, which must not be held across a keyring access.
    const bool has_token = secret(app, GITHUB_TOKEN).has_value();
    state.with_cache([&](Github::Cache& cache) {
        cache.pulse.reset();
        cache.activity.reset();
        // With a new token the old counts stay on show until the account fetch replaces them.
        if (!has_token)
            cache.account.reset();
    });
    emit_github_snapshot(app);
    // Signalled after the clearing, so the woken tasks work on the emptied cache. Without a token
    // they find their gates closed and go back to waiting.
    state.pulse_wake.signal();
    state.activity_wake.signal();
    // The fetch blocks, so it goes to the pool. The lambda holds its own copy of the handle,
    // because the caller's reference may be gone by then.
    if (has_token && !PAUSED.load(std::memory_order_acquire) && is_active(app, k_id))
        app.runtime().spawn_blocking([app] { fetch_github_account(app); });
}

void github_refresh(const App& app, std::string_view section) {
    Github& state = github(app);
    const std::int64_t now = now_ms();
    auto fresh = [now](const auto& part, std::int64_t limit) {
        if (!part)
            return false;
        // The age is held at 0 or more, so a result stamped ahead of a clock that was set back
        // counts as fresh. With the default pulse limit of 60 000 ms, an age of 45 000 leaves the
        // task asleep and 61 000 wakes it.
        return std::max<std::int64_t>(0, now - part->fetchedAt) <= limit;
    };
    state.with_cache([&](const Github::Cache& cache) {
        if (section == "pulse") {
            if (!fresh(cache.pulse, state.timing().pulse_fresh_ms) &&
                !state.pulse_running.load(std::memory_order_acquire))
                state.pulse_wake.signal();
        } else if (section == "activity") {
            if (!fresh(cache.activity, state.timing().activity_fresh_ms) &&
                !state.activity_running.load(std::memory_order_acquire))
                state.activity_wake.signal();
        }
    });
}

void wake_pulse_now(const App& app) {
    Github& state = github(app);
    if (!state.pulse_running.load(std::memory_order_acquire))
        state.pulse_wake.signal();
}

bool drop_github_results(Github& state) {
    return state.with_cache([](Github::Cache& cache) {
        // Taken before the resets, which would make it false. The account counts are neither
        // dropped nor counted here.
        const bool had = cache.pulse || cache.activity;
        cache.pulse.reset();
        cache.activity.reset();
        return had;
    });
}

}  // namespace pimu::integrations
