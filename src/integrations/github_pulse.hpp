// The GitHub pulse (the user's open pull requests with their checks and reviews, the pull requests
// waiting for the user's review, the default branches' checks) and the activity (the contribution
// calendar), each one GraphQL request, with the alerts a new pulse raises against the last one.
// Two tasks on the io context fetch them, on the blocking pool, and store them in the GitHub cache.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

#include "integrations/github.hpp"

namespace pimu::integrations {

// Sent unchanged; the layout (a leading line feed, two spaces per level, a line feed after every
// line) is part of the text.
extern const std::string_view PULSE_QUERY;
extern const std::string_view ACTIVITY_QUERY;

// One GraphQL request: POST {api}/graphql with {"query": query}. The whole answer when it is an
// object whose "data" is an object; otherwise none. Logs "github {what}: no connection", "github
// {what} HTTP {status}" and "github {what} GraphQL errors: {n}". Blocking.
[[nodiscard]] std::optional<Json> github_graphql(const App& app, const std::string& token, std::string_view query,
                                                 std::string_view what);

[[nodiscard]] CiState ci_state_of(const Json* state);
[[nodiscard]] ReviewState review_state_of(const Json* decision);
// number, title, url, repository.nameWithOwner (required) and isDraft; ci, review and headSha are
// left for the caller.
[[nodiscard]] std::optional<PullRequest> parse_pull_request(const Json& node);
[[nodiscard]] std::optional<ContributionDay> parse_contribution_day(const Json& day);

// The pulse out of a GraphQL answer; none when "data" or "data"."viewer" is not an object.
[[nodiscard]] std::optional<GithubPulse> parse_pulse(const Json& answer, std::int64_t fetched_at);
// The activity out of a GraphQL answer; none when the calendar is not where it belongs.
[[nodiscard]] std::optional<GithubActivity> parse_activity(const Json& answer, std::int64_t fetched_at);
// Whether a pulse has a check still running on a pull request or a default branch.
[[nodiscard]] bool has_pending(const GithubPulse& pulse);

// The alerts of a new pulse against the previous one, in order: pull requests, default branches,
// review requests.
[[nodiscard]] std::vector<GithubAlert> derive_github_alerts(const GithubPulse& previous, const GithubPulse& next);

// One run of each task: fetch, store, tell the island. Answers the wait before the next run.
// Blocking.
[[nodiscard]] std::chrono::milliseconds run_pulse(const App& app);
[[nodiscard]] std::chrono::milliseconds run_activity(const App& app);

// Starts the pulse and the activity tasks on the application's io context; each runs until the
// context stops.
void start_github_tasks(const App& app);

}  // namespace pimu::integrations
