/*
 * Keeps the latest published state and passes it on to the subscribed phones, each getting only
 * the kinds its grant covers. One non-recursive mutex guards all the state; deliver, broadcast,
 * expire, settle and settled expect the caller to hold it and must not lock it again. An approval
 * or question becomes pending when published, is matched by its fingerprint when a phone replies,
 * and is then settled, announced as resolved and handed to the desktop callback. A new subscriber
 * first gets a snapshot of the state, then the later changes.
 */
#include "phone_link/hub.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <map>
#include <utility>

#include <nlohmann/json.hpp>

namespace pimu::phone_link::hub {

// The sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both sides and
// would run past the end of a shorter b.
bool same_secret(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Hub::Hub(DesktopCallbacks callbacks) : m_callbacks(std::move(callbacks)) {}

// On false the element at index is gone and the next one has moved into its place, so a looping
// caller must not advance, and references into m_subscribers are no longer valid.
bool Hub::deliver(std::size_t index, const server::SharedText& text) {
    auto& sub = m_subscribers[index];
    if (sub.sender.try_send(text))
        return true;
    sub.closed->store(true, std::memory_order_seq_cst);
    m_subscribers.erase(m_subscribers.begin() + static_cast<std::ptrdiff_t>(index));
    return false;
}

void Hub::broadcast(const std::string& text, bool answers_only) {
    auto shared = server::share(text);
    // The index moves on only past a skipped or served phone. With phones A, B, C and B refusing
    // at 1, C slides to 1 and is offered the text in the next round.
    for (std::size_t i = 0; i < m_subscribers.size();)
        if ((answers_only && !m_subscribers[i].answers) || deliver(i, shared))
            ++i;
}

// The comparison is strict: a request 115000 ms old is still pending, one of 115001 ms is dropped.
// The fingerprint is copied before the reset, since the resolved message needs it.
void Hub::expire(std::uint64_t now) {
    if (m_question && age(now, m_question->createdAt) > pending_lifetime_ms) {
        std::string fp = m_question->fingerprint;
        m_question.reset();
        broadcast(approval_resolved_message(fp), true);
    }
    if (m_approval && age(now, m_approval->createdAt) > pending_lifetime_ms) {
        std::string fp = m_approval->fingerprint;
        m_approval.reset();
        broadcast(approval_resolved_message(fp), false);
    }
}

// With 64 ids held, the oldest is forgotten to make room for the new one.
void Hub::settle(std::string requestId) {
    if (m_settled.size() >= settled_memory)
        m_settled.pop_front();
    m_settled.push_back(std::move(requestId));
}

bool Hub::settled(const std::string& requestId) const {
    return std::find(m_settled.begin(), m_settled.end(), requestId) != m_settled.end();
}

Subscription Hub::subscribe(std::uint64_t now, server::Sender sender, Grant grant) {
    std::lock_guard lock(m_mutex);
    expire(now);
    // The initialisers follow the field order of Subscriber. The last six are all bool, so a
    // swapped pair would compile and give a phone the wrong rights.
    Subscriber sub{std::move(grant.services),
                   {},
                   std::move(sender),
                   std::make_shared<std::atomic<bool>>(false),
                   m_next_client++,
                   grant.details,
                   grant.answers,
                   grant.prefs,
                   grant.diffs,
                   grant.usage,
                   grant.relay};
    // The snapshot ignores refusals: a phone that cannot take it finds out at its next line.
    auto offer = [&](std::string text) { (void)sub.sender.try_send(server::share(std::move(text))); };
    offer(sessions_message(m_sessions, sub.details, sub.diffs));
    if (m_approval)
        offer(approval_message(*m_approval));
    if (m_question && sub.answers)
        offer(question_message(*m_question));
    if (m_outfit && sub.prefs)
        offer(prefs_message(*m_outfit));
    if (!sub.services.empty())
        if (auto text = services_message(m_services, sub.services))
            offer(std::move(*text));
    if (m_usage && sub.usage)
        (void)sub.sender.try_send(m_usage);
    Subscription out{sub.clientId, sub.closed};
    // Added only after the snapshot, under the same lock, so no publication can slip in between or
    // reach the phone ahead of the snapshot.
    m_subscribers.push_back(std::move(sub));
    return out;
}

void Hub::unsubscribe(std::uint64_t clientId) {
    std::lock_guard lock(m_mutex);
    std::erase_if(m_subscribers, [&](const Subscriber& s) { return s.clientId == clientId; });
}

// Any word but "allow" or "deny" is ignored. The approval is taken out under the lock, so of two
// phones deciding at once the second finds nothing pending.
void Hub::decide(std::string_view fp, std::string_view decision, std::uint64_t now) {
    if (decision != "allow" && decision != "deny")
        return;
    bool allow = decision == "allow";
    std::string requestId;
    {
        std::lock_guard lock(m_mutex);
        // A command that was cut short can be denied but not allowed, as the phone has not seen
        // all of it. A refused decision leaves the approval pending.
        if (!m_approval || !same_secret(fp, m_approval->fingerprint) || (allow && m_approval->truncated))
            return;
        PendingApproval taken = std::move(*m_approval);
        m_approval.reset();
        settle(taken.requestId);
        broadcast(approval_resolved_message(taken.fingerprint), false);
        // Too late for the desktop, yet already settled and announced as resolved, so the phones
        // stop showing it.
        if (age(now, taken.createdAt) > pending_lifetime_ms)
            return;
        requestId = std::move(taken.requestId);
    }
    if (m_callbacks.on_phone_decision)
        m_callbacks.on_phone_decision(requestId, allow);
}

// picks holds one list of option labels per question, in question order. Everything is checked
// before the question is taken, so an invalid reply changes nothing and another can still follow.
void Hub::answer(std::string_view fp, const std::vector<std::vector<std::string>>& picks, std::uint64_t now) {
    std::string requestId;
    json::Json answers = json::Json::object();
    {
        std::lock_guard lock(m_mutex);
        if (!m_question || !same_secret(fp, m_question->fingerprint) || picks.size() != m_question->questions.size())
            return;
        for (std::size_t i = 0; i < picks.size(); ++i) {
            const Question& q = m_question->questions[i];
            const auto& list = picks[i];
            if (list.empty() || list.size() > q.options.size() || (!q.multiSelect && list.size() != 1))
                return;
            for (std::size_t j = 0; j < list.size(); ++j) {
                bool known = std::any_of(q.options.begin(), q.options.end(),
                                         [&](const QuestionOption& o) { return o.label == list[j]; });
                // Looks for the label among the earlier picks. With options A and B, the picks A,
                // A pass the length check but fail here at j = 1.
                if (!known || std::find(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(j), list[j]) !=
                                  list.begin() + static_cast<std::ptrdiff_t>(j))
                    return;
            }
            // The shape follows the question, not the number of picks: one pick on a multi-select
            // question is still a list.
            if (q.multiSelect)
                answers[q.question] = list;
            else
                answers[q.question] = list.front();
        }
        PendingQuestion taken = std::move(*m_question);
        m_question.reset();
        settle(taken.requestId);
        broadcast(approval_resolved_message(taken.fingerprint), true);
        if (age(now, taken.createdAt) > pending_lifetime_ms)
            return;
        requestId = std::move(taken.requestId);
    }
    if (m_callbacks.on_phone_answer)
        m_callbacks.on_phone_answer(requestId, answers);
}

void Hub::request_diff(std::uint64_t clientId, const std::string& pillId, std::uint64_t fileId, std::uint64_t now) {
    {
        std::lock_guard lock(m_mutex);
        auto it = std::find_if(m_subscribers.begin(), m_subscribers.end(),
                               [&](const Subscriber& s) { return s.clientId == clientId && s.diffs; });
        if (it == m_subscribers.end())
            return;
        // A sliding window per phone: after 20 requests at time 0, one at 9999 is ignored and one
        // at 10000 passes. Ignored requests are not recorded, so they do not lengthen the wait.
        std::erase_if(it->diff_times, [&](std::uint64_t t) { return age(now, t) >= diff_window_ms; });
        if (it->diff_times.size() >= diff_requests_per_window)
            return;
        it->diff_times.push_back(now);
    }
    if (m_callbacks.on_diff_request)
        m_callbacks.on_diff_request(clientId, pillId, fileId);
}

void Hub::disconnect_all(const std::string& code, const std::string& message) {
    std::vector<Subscriber> taken;
    {
        std::lock_guard lock(m_mutex);
        // Taking the whole list under the lock lets the phones be closed without holding it, and a
        // phone subscribing meanwhile lands in the new list and is not closed.
        taken.swap(m_subscribers);
    }
    // Whatever a phone's queue holds, it is told and its connection ends.
    for (auto& sub : taken) {
        sub.closed->store(true, std::memory_order_seq_cst);
        (void)sub.sender.close_with(server::ClosingError{code, message});
    }
}

std::size_t Hub::subscriber_count() {
    std::lock_guard lock(m_mutex);
    return m_subscribers.size();
}

void Hub::publish_sessions(std::vector<Session> sessions, const std::optional<ApprovalIn>& published,
                           std::uint64_t now) {
    std::lock_guard lock(m_mutex);
    // A settled request counts as no approval at all.
    const std::optional<ApprovalIn> approval = published && settled(published->requestId) ? std::nullopt : published;
    for (auto& s : sessions) {
        s.updatedAt = now;
        for (const auto& old : m_sessions) {
            if (old.pillId != s.pillId)
                continue;
            // Compared with the time evened out, so only real changes count. A session stored with
            // 1000 and published unchanged at 5000 keeps 1000; otherwise each publication would
            // differ from the last and be sent to every phone.
            Session same = s;
            same.updatedAt = old.updatedAt;
            if (same == old)
                s.updatedAt = old.updatedAt;
            break;
        }
    }
    if (sessions != m_sessions) {
        m_sessions = std::move(sessions);
        // One text per (details, diffs) pair that occurs, however many phones share it.
        std::map<std::pair<bool, bool>, server::SharedText> texts;
        for (const auto& sub : m_subscribers) {
            auto key = std::make_pair(sub.details, sub.diffs);
            if (!texts.contains(key))
                texts[key] = server::share(sessions_message(m_sessions, sub.details, sub.diffs));
        }
        for (std::size_t i = 0; i < m_subscribers.size();)
            if (deliver(i, texts[{m_subscribers[i].details, m_subscribers[i].diffs}]))
                ++i;
    }
    // The same request keeps its first createdAt, so republishing does not extend its lifetime.
    if (m_approval && approval && approval->requestId == m_approval->requestId)
        return;
    if (m_approval) {
        std::string fp = m_approval->fingerprint;
        m_approval.reset();
        broadcast(approval_resolved_message(fp), false);
    }
    if (!approval || approval->requestId.empty())
        return;
    PendingApproval pending;
    pending.requestId = approval->requestId;
    pending.pillId = approval->pillId;
    pending.tool = truncate(approval->tool, 64);
    pending.command = truncate(approval->command, 500);
    pending.truncated = pending.command.size() < approval->command.size();
    // Computed over the shortened tool and command, the texts kept in the pending approval,
    // together with the session and request ids.
    pending.fingerprint =
        fingerprint(pending.pillId, approval->sessionId, pending.tool, pending.command, pending.requestId);
    pending.createdAt = now;
    m_approval = pending;
    broadcast(approval_message(pending), false);
}

void Hub::publish_question(std::optional<PendingQuestion> question, std::uint64_t now) {
    std::lock_guard lock(m_mutex);
    if (question && settled(question->requestId))
        question.reset();
    if (m_question && question && question->requestId == m_question->requestId)
        return;
    if (m_question) {
        std::string fp = m_question->fingerprint;
        m_question.reset();
        broadcast(approval_resolved_message(fp), true);
    }
    if (!question)
        return;
    // The hub's own time replaces whatever the publisher set, as the lifetime is counted from
    // here.
    question->createdAt = now;
    m_question = std::move(question);
    broadcast(question_message(*m_question), true);
}

void Hub::publish_prefs(const std::string& outfit) {
    std::lock_guard lock(m_mutex);
    // An unset outfit equals no string, so the first publication goes out even when it is empty.
    if (m_outfit == outfit)
        return;
    m_outfit = outfit;
    auto text = server::share(prefs_message(outfit));
    for (std::size_t i = 0; i < m_subscribers.size();)
        if (!m_subscribers[i].prefs || deliver(i, text))
            ++i;
}

void Hub::publish_usage(std::optional<std::string> usage_text) {
    std::lock_guard lock(m_mutex);
    // Nothing to do when the same text is stored already, or when none is stored and none comes.
    if (m_usage ? usage_text && *m_usage == *usage_text : !usage_text)
        return;
    m_usage = usage_text ? server::share(std::move(*usage_text)) : nullptr;
    // The clearing text is sent but not kept: a phone that subscribes later hears nothing of usage.
    auto text = m_usage ? m_usage : server::share(R"({"type":"usage"})");
    for (std::size_t i = 0; i < m_subscribers.size();)
        if (!m_subscribers[i].usage || deliver(i, text))
            ++i;
}

void Hub::publish_services(std::vector<Service> services) {
    std::lock_guard lock(m_mutex);
    std::vector<Service> old = std::exchange(m_services, std::move(services));
    for (std::size_t i = 0; i < m_subscribers.size();) {
        const auto& allowed = m_subscribers[i].services;
        // Each phone is compared by its own view: a change in a service it may not see leaves
        // before and after equal and sends nothing. A phone whose view becomes empty gets the
        // empty message.
        auto before = allowed.empty() ? std::nullopt : services_message(old, allowed);
        auto after = allowed.empty() ? std::nullopt : services_message(m_services, allowed);
        if (before == after || deliver(i, server::share(after ? *after : empty_services_message())))
            ++i;
    }
}

void Hub::send_diff(std::uint64_t clientId, const Diff& diff) {
    std::lock_guard lock(m_mutex);
    for (std::size_t i = 0; i < m_subscribers.size(); ++i) {
        auto& sub = m_subscribers[i];
        if (sub.clientId != clientId || !sub.diffs)
            continue;
        bool refused = false;
        // try_send stands left of the ||, so the remaining parts are offered even after a refusal.
        // The phone is removed only after the loop, because sub refers into the vector.
        for (auto& part : diff_messages(diff))
            refused = !sub.sender.try_send(server::share(std::move(part))) || refused;
        if (refused) {
            sub.closed->store(true, std::memory_order_seq_cst);
            m_subscribers.erase(m_subscribers.begin() + static_cast<std::ptrdiff_t>(i));
        }
        return;
    }
}

std::size_t Hub::send_relay_access(const std::string& access) {
    std::lock_guard lock(m_mutex);
    auto text = server::share(relay_access_message(access));
    std::size_t told = 0;
    for (std::size_t i = 0; i < m_subscribers.size();) {
        if (!m_subscribers[i].relay) {
            ++i;
        } else if (deliver(i, text)) {
            // Counts accepted offers only; a phone that refuses is dropped and not counted.
            ++told;
            ++i;
        }
    }
    return told;
}

}  // namespace pimu::phone_link::hub
