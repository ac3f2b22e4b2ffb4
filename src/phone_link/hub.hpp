// The hub: the last state the island published and the subscribed phones with what each may see.
// It never waits for a phone: every message is offered to the phone's queue, and a phone whose
// queue refuses one is dropped. The desktop side is called only after the lock is released.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "phone_link/messages.hpp"
#include "phone_link/outbound.hpp"

namespace pimu::phone_link::hub {

inline constexpr std::uint64_t pending_lifetime_ms = 115'000;
inline constexpr std::uint64_t diff_window_ms = 10'000;
inline constexpr std::size_t diff_requests_per_window = 20;
// How many settled request ids are remembered.
inline constexpr std::size_t settled_memory = 64;

struct DesktopCallbacks {
    std::function<void(const std::string& requestId, bool allow)> on_phone_decision;
    std::function<void(std::uint64_t clientId, const std::string& pillId, std::uint64_t fileId)> on_diff_request;
    // Answers map each question's text to a string or a list of strings.
    std::function<void(const std::string& requestId, const json::Json& answers)> on_phone_answer;
};

struct Grant {
    std::vector<std::string> services;
    bool details = false, answers = false, prefs = false, diffs = false, usage = false, relay = false;
};

struct Subscription {
    std::uint64_t clientId = 0;
    std::shared_ptr<std::atomic<bool>> closed;
};

// A published approval as the hub takes it.
struct ApprovalIn {
    std::string requestId, sessionId, pillId, tool, command;
};

class Hub {
public:
    explicit Hub(DesktopCallbacks callbacks = {});

    Subscription subscribe(std::uint64_t now, server::Sender sender, Grant grant);
    void unsubscribe(std::uint64_t clientId);
    void decide(std::string_view fingerprint, std::string_view decision, std::uint64_t now);
    void answer(std::string_view fingerprint, const std::vector<std::vector<std::string>>& picks, std::uint64_t now);
    void request_diff(std::uint64_t clientId, const std::string& pillId, std::uint64_t fileId, std::uint64_t now);
    void disconnect_all(const std::string& code, const std::string& message);
    [[nodiscard]] std::size_t subscriber_count();

    // Publishing. Sessions come normalised; an updatedAt is kept while a session stays the same.
    void publish_sessions(std::vector<Session> sessions, const std::optional<ApprovalIn>& approval, std::uint64_t now);
    // A question with another request id replaces the pending one; none withdraws it.
    void publish_question(std::optional<PendingQuestion> question, std::uint64_t now);
    void publish_prefs(const std::string& outfit);
    // None clears the stored usage: phones that had one are sent a "usage" without plans.
    void publish_usage(std::optional<std::string> usage_text);
    void publish_services(std::vector<Service> services);
    // The diff's parts to the one phone that asked, when it may see diffs.
    void send_diff(std::uint64_t clientId, const Diff& diff);
    // How many phones with the relay capability were told the new key.
    std::size_t send_relay_access(const std::string& access);

private:
    struct Subscriber {
        std::vector<std::string> services;
        std::vector<std::uint64_t> diff_times;
        server::Sender sender;
        std::shared_ptr<std::atomic<bool>> closed;
        std::uint64_t clientId = 0;
        bool details = false, answers = false, prefs = false, diffs = false, usage = false, relay = false;
    };
    // Offers the item; a refusal closes the subscriber and removes it. True when delivered.
    bool deliver(std::size_t index, const server::SharedText& text);
    void broadcast(const std::string& text, bool answers_only);
    void expire(std::uint64_t now);
    // The island republishes what it shows until it has handled "phone-link-decided": a request
    // a phone settled is never taken up again, so it cannot be decided twice.
    void settle(std::string requestId);
    [[nodiscard]] bool settled(const std::string& requestId) const;

    DesktopCallbacks m_callbacks;
    std::mutex m_mutex;
    std::vector<Session> m_sessions;
    std::vector<Service> m_services;
    std::vector<Subscriber> m_subscribers;
    std::optional<PendingApproval> m_approval;
    std::optional<PendingQuestion> m_question;
    std::deque<std::string> m_settled;  // newest last, at most settled_memory
    std::optional<std::string> m_outfit;
    server::SharedText m_usage;
    std::uint64_t m_next_client = 0;
};

// now - then, 0 when the clock went back.
[[nodiscard]] inline std::uint64_t age(std::uint64_t now, std::uint64_t then) {
    return now > then ? now - then : 0;
}

// Constant-time equality of two texts of equal length.
[[nodiscard]] bool same_secret(std::string_view a, std::string_view b);

}  // namespace pimu::phone_link::hub
