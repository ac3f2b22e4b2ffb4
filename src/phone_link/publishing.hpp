// What the island publishes to phones: the records its page sends (read strictly, every key in its
// own type, with the defaults a missing key takes), their cleaning into the hub's records, and the
// six publishing commands. Only the island may call them; while the link is off they do nothing.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "pages/commands.hpp"
#include "phone_link/hub.hpp"
#include "phone_link/messages.hpp"

namespace pimu {
class States;
}

namespace pimu::phone_link {

// The pet outfits a phone may be told about, in this order.
inline constexpr std::array<std::string_view, 13> OUTFITS{
    "auto", "none",  "partyHat", "beanie",  "crown",    "sunglasses", "roundGlasses",
    "bow",  "scarf", "witchHat", "pumpkin", "santaHat", "bunnyEars",
};

namespace publishing {

inline constexpr std::size_t max_sessions = 16;
inline constexpr std::size_t max_steps = 20;
inline constexpr std::size_t max_files = 20;

struct FileIn {
    std::uint64_t id = 0;
    std::string name;
    std::uint32_t added = 0, removed = 0;
    bool tooLarge = false, isNew = false;
};

struct SessionIn {
    std::string pillId, agent, state = "idle", statusText;
    std::uint32_t stepIndex = 0, stepCount = 0;
    std::vector<std::string> steps;
    std::optional<std::string> finalLine, project, color;
    std::vector<FileIn> files;
};

struct QuestionIn {
    std::string requestId, sessionId, pillId;
    std::vector<hub::Question> questions;
};

struct UsageIn {
    std::optional<hub::Plan> claude, codex;
};

// The readers of the page's records; each error text says which key is wrong and why.
[[nodiscard]] std::expected<SessionIn, std::string> read_session(const json::Json& v);
[[nodiscard]] std::expected<hub::ApprovalIn, std::string> read_approval(const json::Json& v);
[[nodiscard]] std::expected<QuestionIn, std::string> read_question(const json::Json& v);
[[nodiscard]] std::expected<UsageIn, std::string> read_usage(const json::Json& v);
[[nodiscard]] std::expected<hub::Service, std::string> read_service(const json::Json& v);
[[nodiscard]] std::expected<hub::Diff, std::string> read_diff(const json::Json& v);

// The sessions as the hub keeps them: at most 16 with a pill id, texts cut, unknown states "idle",
// the newest 20 non-blank steps and files. updatedAt is left for the hub to set.
[[nodiscard]] std::vector<hub::Session> normalize_sessions(const std::vector<SessionIn>& sessions);
// The question as the phones see it, with its fingerprint; none when it breaks a limit.
[[nodiscard]] std::optional<hub::PendingQuestion> checked_question(const QuestionIn& question);
// Known ids only, the first of each id, texts cleaned, at most three items with a label.
[[nodiscard]] std::vector<hub::Service> normalize_services(const std::vector<hub::Service>& services);
// The "usage" text, or none when neither plan has a window to show.
[[nodiscard]] std::optional<std::string> usage_text(const UsageIn& usage);

// Registers the six readers under their record names ("SessionIn", "ApprovalIn", ...).
void add_record_readers(States& states);

commands::Result phone_link_publish(commands::Call& call);
commands::Result phone_link_publish_question(commands::Call& call);
commands::Result phone_link_publish_prefs(commands::Call& call);
commands::Result phone_link_publish_usage(commands::Call& call);
commands::Result phone_link_publish_services(commands::Call& call);
commands::Result phone_link_send_diff(commands::Call& call);

}  // namespace publishing
}  // namespace pimu::phone_link
