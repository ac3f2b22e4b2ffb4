// The messages the hub sends to phones, one compact JSON object per line, keys in a fixed order.
// The records here are already normalised (cut and cleaned) as the hub stores them; every builder
// keeps its line within what a phone reads (max_line_bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pimu::phone_link::hub {

// The longest line either end reads, without its line end.
inline constexpr std::size_t max_line_bytes = 65'536;
// Above this a "sessions" text is built again with fewer steps.
inline constexpr std::size_t sessions_budget = 57'344;

struct File {
    std::uint64_t id = 0;
    std::string name;
    std::uint32_t added = 0, removed = 0;
    bool tooLarge = false, isNew = false;
    bool operator==(const File&) const = default;
};

struct Session {
    std::string pillId, agent, state, statusText;
    std::uint32_t stepIndex = 0, stepCount = 0;
    std::uint64_t updatedAt = 0;
    std::vector<std::string> steps;  // at most the last 20
    std::optional<std::string> finalLine, project, color;
    std::vector<File> files;  // at most the last 20
    bool operator==(const Session&) const = default;
};

struct PendingApproval {
    std::string requestId, fingerprint, pillId, tool, command;
    std::uint64_t createdAt = 0;
    bool truncated = false;
};

struct QuestionOption {
    std::string label, description;
};
struct Question {
    std::string question;
    std::vector<QuestionOption> options;
    bool multiSelect = false;
};
struct PendingQuestion {
    std::string requestId, fingerprint, pillId;
    std::vector<Question> questions;
    std::uint64_t createdAt = 0;
};

struct ServiceItem {
    std::string label, detail;
    bool operator==(const ServiceItem&) const = default;
};
struct Service {
    std::string id, title, headline;
    std::vector<ServiceItem> items;
    std::optional<std::string> reason;
    bool operator==(const Service&) const = default;
};

struct DiffLine {
    std::string tag, text;
};
struct Diff {
    std::string pillId;
    std::uint64_t fileId = 0;
    std::string name;
    std::uint32_t added = 0, removed = 0;
    bool tooLarge = false, gone = false;
    std::vector<DiffLine> lines;
};

// The first n characters (Unicode scalar values).
[[nodiscard]] std::string truncate(std::string_view text, std::size_t n);
// Without control characters (U+0000-001F, U+007F-009F), cut to n characters, trimmed.
[[nodiscard]] std::string clean_text(std::string_view text, std::size_t n);
// The text after the last slash or backslash.
[[nodiscard]] std::string_view last_component(std::string_view path);
// A file's name as phones see it: the last path component without trailing slashes, trimmed,
// without control characters, at most 80 characters; none when nothing is left.
[[nodiscard]] std::optional<std::string> clean_file_name(std::string_view name);
// SHA-256 of the five texts joined by 0x1F, lowercase hex.
[[nodiscard]] std::string fingerprint(std::string_view pillId, std::string_view sessionId, std::string_view tool,
                                      std::string_view command, std::string_view requestId);
// One of the eleven session states, else "idle".
[[nodiscard]] std::string_view session_state(std::string_view published);

// "sessions" for a phone with these flags. The step limit is halved while the text is over
// sessions_budget; when it is still longer than a line may be, files and then sessions are left
// out from the end, so that the phone can always read it.
[[nodiscard]] std::string sessions_message(const std::vector<Session>& sessions, bool details, bool diffs);
[[nodiscard]] std::string approval_message(const PendingApproval& approval);
[[nodiscard]] std::string approval_resolved_message(std::string_view fingerprint);
// "question"; option descriptions (outside the fingerprint) are shortened when the line would not fit.
[[nodiscard]] std::string question_message(const PendingQuestion& question);
[[nodiscard]] std::string prefs_message(std::string_view outfit);
// The services among `allowed`, or nothing when none is.
[[nodiscard]] std::optional<std::string> services_message(const std::vector<Service>& services,
                                                          const std::vector<std::string>& allowed);
// An empty "services" list, for a phone whose last services vanished.
[[nodiscard]] std::string empty_services_message();
// The "diff" parts: the first 200 lines in parts of 100, a part split further while its line
// would be too long.
[[nodiscard]] std::vector<std::string> diff_messages(const Diff& diff);
[[nodiscard]] std::string relay_access_message(std::string_view access);

struct Window {
    double usedPct = 0;
    std::uint64_t resetsAt = 0;
};
struct Plan {
    std::optional<Window> fiveHour, sevenDay;
    std::optional<std::string> planType;
    std::optional<std::uint32_t> resetCredits;
    std::uint64_t updatedAt = 0;
};
// "usage" with the plans that exist (a plan exists when one of its windows does).
[[nodiscard]] std::string usage_message(const std::optional<Plan>& claude, const std::optional<Plan>& codex);

}  // namespace pimu::phone_link::hub
