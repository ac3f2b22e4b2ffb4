// The GitHub integration's one record for the island: the account counts (REST), the pulse and the
// activity (GraphQL), cached together and sent whole as the "integration_github" snapshot whenever
// one part changes. Also what a change of the stored token does, and github_refresh.
//
// The state is a managed state of the application (`Github`), made on first use. Its lock is held
// only to read, compare or swap the cache, never across a request or while an event is sent.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "integrations/integrations.hpp"
#include "integrations/wake_signal.hpp"

namespace pimu::integrations {

// The keyring name of the token every GitHub request carries.
inline constexpr std::string_view GITHUB_TOKEN = "github-token";

enum class CiState { pending, success, failure, unknown };
enum class ReviewState { approved, changesRequested, pending, unknown };

struct PullRequest {
    std::string id;  // "owner/name#42": the identity for de-duplication and alerts
    std::string title;
    std::string url;
    std::string repo;
    std::int64_t number = 0;
    bool isDraft = false;
    CiState ci = CiState::unknown;
    ReviewState review = ReviewState::unknown;
    std::optional<std::string> headSha;
    bool operator==(const PullRequest&) const = default;
};

struct BranchCi {
    std::string repo;
    std::string url;
    std::string branch;
    CiState ci = CiState::unknown;
    std::optional<std::string> headSha;
    bool operator==(const BranchCi&) const = default;
};

struct GithubPulse {
    std::string login;
    std::vector<PullRequest> myPRs;
    std::vector<PullRequest> toReview;
    std::vector<BranchCi> mainCI;
    std::int64_t fetchedAt = 0;
};

struct ContributionDay {
    std::string date;
    std::int64_t count = 0;
    std::uint8_t level = 0;
    std::uint8_t weekday = 0;
};

struct GithubActivity {
    std::int64_t total = 0;
    std::vector<std::vector<ContributionDay>> weeks;
    std::int64_t fetchedAt = 0;
};

struct AccountCounts {
    std::int64_t totalRepos = 0;
    std::int64_t totalStars = 0;
};

struct GithubAlert {
    enum class Kind { ciFailed, ciPassed, mainFailed, reviewRequested };
    Kind kind;
    std::string text;  // the pull request's id, or the repository for mainFailed
    bool operator==(const GithubAlert&) const = default;
};

[[nodiscard]] std::string_view to_text(CiState state);
[[nodiscard]] std::string_view to_text(ReviewState state);
[[nodiscard]] Json to_json(const PullRequest& pr);
[[nodiscard]] Json to_json(const BranchCi& branch);
[[nodiscard]] Json to_json(const GithubPulse& pulse);
[[nodiscard]] Json to_json(const GithubActivity& activity);
[[nodiscard]] Json to_json(const std::vector<GithubAlert>& alerts);

// The time constants of the GitHub part. Production uses the defaults; tests shrink them.
struct GithubTiming {
    std::chrono::milliseconds pulse_first{10'000};
    std::chrono::milliseconds pulse_pending{60'000};
    std::chrono::milliseconds pulse_idle{300'000};
    std::chrono::milliseconds activity_first{15'000};
    std::chrono::milliseconds activity_period{1'800'000};
    // Every GitHub request ends after this long in all: a stalled connection must not freeze a
    // task (and its running flag) for good, nor let the account poller's ticks pile up.
    std::chrono::seconds request_limit{30};
    // How fresh a cached part must be for github_refresh to leave its task asleep.
    std::int64_t pulse_fresh_ms = 60'000;
    std::int64_t activity_fresh_ms = 300'000;
};

// `timing` on a clock `rate` times as fast as real time (integrations/poll_clock.hpp): the tasks'
// delays, periods and freshness divided by it; the request limit kept.
[[nodiscard]] GithubTiming at_rate(GithubTiming timing, double rate);

// The application's GitHub state: the cache with its lock, the token generation, and the tasks'
// wake-up signals and running flags.
class Github {
public:
    explicit Github(GithubTiming timing = {}) : m_timing(timing) {}

    struct Cache {
        std::optional<AccountCounts> account;
        std::optional<GithubPulse> pulse;
        std::optional<GithubActivity> activity;
    };

    [[nodiscard]] const GithubTiming& timing() const { return m_timing; }

    // Runs `fn` with the cache under its lock. `fn` must not block.
    template <typename Fn>
    auto with_cache(Fn&& fn) {
        std::lock_guard lock(m_mutex);
        return fn(m_cache);
    }

    // Increased by one on every token change; a task stores its answer only when the generation
    // it read before asking is still the current one (compared under the cache lock).
    std::atomic<std::uint64_t> generation{0};
    WakeSignal pulse_wake;
    WakeSignal activity_wake;
    std::atomic<bool> pulse_running{false};
    std::atomic<bool> activity_running{false};

private:
    GithubTiming m_timing;
    std::mutex m_mutex;
    Cache m_cache;
};

// The application's GitHub state, made with the default timing on first use.
[[nodiscard]] Github& github(const App& app);

// {"totalRepos", "totalStars", "pulse", "activity"}, each only when cached; {} when empty.
[[nodiscard]] Json github_snapshot(Github& state);
// Sends the snapshot as the "integration_github" update (error and event null).
void emit_github_snapshot(const App& app);

// The REST headers of every GitHub request, with the token.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> github_headers(const std::string& token);

// The account counts: GET /user, then /user/repos for the stars. Silent without a token or an
// answer; a non-2xx /user is an error update. Blocking.
void fetch_github_account(const App& app);

// After "github-token" was stored or cleared: a new generation, the cached pulse and activity
// dropped (the counts too when no token is left), the snapshot sent, both tasks woken, and with a
// token, unpaused and active, a fresh account fetch on the blocking pool.
void github_token_changed(const App& app);

// github_refresh {section}: wakes the pulse ("pulse") or the activity ("activity") task unless its
// cached result is fresh or its request is in flight. Any other section does nothing.
void github_refresh(const App& app, std::string_view section);

// refresh_integration's wake of the pulse: at once whatever the cached pulse's age, but not while
// its request is in flight, whose answer is as fresh as a new one would be.
void wake_pulse_now(const App& app);

// With settings saved and the integration off: drops the pulse and the activity; true when either
// was cached.
[[nodiscard]] bool drop_github_results(Github& state);

}  // namespace pimu::integrations
