// Asking the user before the agent acts: a card on the island, the user's decision word back
// through approval_decision, a time-out, and the tools the user allowed "always" (kept in
// agent-always.json in the data folder). Which calls a card may offer "Always" for, and which a
// remembered answer covers, is the caller's to say (agent/remembered.hpp).
//
// Card ids are "pimu-<n>", n counting from 1 per process. The pending table and the always set
// have one mutex each, never held together. The table's lock is held only to insert, remove or
// drain entries; events sent while it is held are posted to the main loop, never delivered in
// place, so approval_decision (main thread, same lock) can never wait on them.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/card_notes.hpp"

namespace pimu {
class App;
}

namespace pimu::agent {

// Whether the card offers "Always" and a remembered answer may stand for it. A dangerous request
// never offers it.
enum class Always { offered, not_offered };

struct ApprovalTiming {
    std::chrono::milliseconds wait{110'000};  // for the user's answer to one card
};

// One application's approvals: a managed state that start-up registers (src/app/wiring.cpp); tests
// make their own to stand for a fresh start.
class Approvals {
public:
    explicit Approvals(ApprovalTiming timing = {}) : m_timing(timing) {}
    Approvals(const Approvals&) = delete;
    Approvals& operator=(const Approvals&) = delete;

    // Blocks for at most the wait (plus the file write of an "always" answer). True: allowed.
    // Offering "Always" and answered "always" before: allowed at once, no card. Otherwise a card
    // {requestId, tool, command, danger, always} goes to the island; "allow" and "edits" allow,
    // "always" allows and is remembered where the card offered it and is refused where it did not
    // (the page shows no such button there); every other word, a time-out or a withdrawal refuses.
    // `notes` go with the card as its "notes" member when there are any.
    bool request(const App& app, std::string_view tool, std::string_view command, bool dangerous,
                 Always always = Always::offered, const std::vector<CardNote>& notes = {});

    // The island's answer for one of this process's ids. An id that is not pending changes
    // nothing. Never blocks.
    void decide(std::string_view request_id, std::string_view decision);

    // Takes every pending card out, withdraws it from the island and ends its wait as refused.
    // Returns the ids withdrawn. The chat's stop uses it.
    std::vector<std::string> withdraw_all(const App* app);

    // Fills the always set from agent-always.json the first time; nothing afterwards.
    void load_always();
    [[nodiscard]] bool is_always(std::string_view tool);
    [[nodiscard]] std::size_t pending_count() const;

    void set_timing(ApprovalTiming timing) { m_timing = timing; }

private:
    struct Waiter;
    void load_always_locked();
    void remember(std::string_view tool);

    ApprovalTiming m_timing;
    std::atomic<std::uint64_t> m_counter{0};

    mutable std::mutex m_table_mutex;
    std::map<std::string, std::shared_ptr<Waiter>, std::less<>> m_pending;  // guarded by m_table_mutex

    std::mutex m_always_mutex;
    std::set<std::string, std::less<>> m_always;  // guarded by m_always_mutex, held across the file write
    bool m_always_loaded = false;
};

// The application's approvals; an application that registered none gets a fresh set, registered
// on first use.
[[nodiscard]] std::shared_ptr<Approvals> approvals(const App& app);

// request on the application's approvals.
bool request_tool_approval(const App& app, std::string_view tool, std::string_view command, bool dangerous,
                           Always always, const std::vector<CardNote>& notes = {});
// The chat's stop: every pending card of the application withdrawn, every wait ended as refused.
std::vector<std::string> withdraw_tool_approvals(const App& app);

// <data folder>/agent-always.json
[[nodiscard]] std::filesystem::path always_path();
// Sends "agent-approval-expired" with the id to the island, posted to the main loop.
void expire_tool_approval(const App& app, std::string_view request_id);

// Whether an approval_decision id is one of the agent's own ("pimu-..."), not a hook request's.
[[nodiscard]] inline bool is_agent_request_id(std::string_view id) {
    return id.starts_with("pimu-");
}

}  // namespace pimu::agent
