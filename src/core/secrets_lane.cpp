#include "core/secrets_lane.hpp"

#include <pthread.h>
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/secrets_backend.hpp"

namespace pimu::secrets {

namespace {

using Clock = std::chrono::steady_clock;

std::string seconds(std::chrono::milliseconds limit) {
    return fmt::format("{:g} s", static_cast<double>(limit.count()) / 1000.0);
}

}  // namespace

struct Lane::State {
    struct Job {
        std::function<void()> fn;
        std::uint64_t id;
    };
    std::mutex mutex;
    std::condition_variable wake;  // the thread: a job, or the end
    std::condition_variable done;  // the callers: a job finished, or the lane gave up
    std::deque<Job> queue;
    std::uint64_t next_id = 0, finished_id = 0;
    // The last call whose caller stopped waiting; while it runs, or until quiet_until, calls fail
    // at once.
    std::uint64_t late_id = 0;
    Clock::time_point quiet_until{};
    bool started = false, given_up = false;

    void serve() {
        ::pthread_setname_np(::pthread_self(), "pimu-keyring");
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [&] { return !queue.empty() || given_up; });
            if (queue.empty())
                return;
            Job job = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            job.fn();
            job.fn = nullptr;  // what it holds goes here, not under the lock
            lock.lock();
            finished_id = job.id;
            done.notify_all();
        }
    }
};

Lane::Lane(KeyringTiming timing) : m_state(std::make_shared<State>()), m_timing(timing) {}

Lane::~Lane() {
    give_up();
}

std::expected<void, std::string> Lane::run(std::function<void()> job, std::chrono::milliseconds limit) {
    auto& s = *m_state;
    std::unique_lock lock(s.mutex);
    if (s.given_up)
        return std::unexpected("Pimu is quitting");
    if (s.finished_id < s.late_id || Clock::now() < s.quiet_until)
        return std::unexpected(std::string(keyring_resting));
    const std::uint64_t id = ++s.next_id;
    s.queue.push_back({std::move(job), id});
    if (!s.started) {
        // Detached: a call that never returns must not hold up the end of the program.
        std::thread([state = m_state] { state->serve(); }).detach();
        s.started = true;
    }
    s.wake.notify_one();
    if (s.done.wait_for(lock, limit, [&] { return s.finished_id >= id || s.given_up; }) && s.finished_id >= id)
        return {};
    if (s.given_up)
        return std::unexpected("Pimu is quitting");
    // A call still queued never runs (its caller was told it failed); a running one is left to end.
    auto queued = std::find_if(s.queue.begin(), s.queue.end(), [&](const State::Job& j) { return j.id == id; });
    if (queued != s.queue.end())
        s.queue.erase(queued);
    else
        s.late_id = id;
    s.quiet_until = Clock::now() + m_timing.rest;
    return std::unexpected(
        fmt::format("the keyring did not answer within {} (it may be waiting for its password)", seconds(limit)));
}

void Lane::give_up() {
    std::lock_guard lock(m_state->mutex);
    m_state->given_up = true;
    m_state->queue.clear();
    m_state->wake.notify_all();
    m_state->done.notify_all();
}

namespace {

// A keyring whose every call goes through the lane.
class LaneBackend final : public Backend {
public:
    LaneBackend(std::shared_ptr<Backend> inner, std::shared_ptr<Lane> lane)
        : m_inner(std::move(inner)), m_lane(std::move(lane)) {}

    std::expected<std::optional<std::string>, std::string> get(std::string_view name) override {
        using Got = std::expected<std::optional<std::string>, std::string>;
        auto slot = std::make_shared<Got>();
        auto ran = m_lane->run([inner = m_inner, slot, key = std::string(name)] { *slot = inner->get(key); },
                               m_lane->timing().call);
        if (!ran)
            return std::unexpected(fmt::format("the keyring did not answer for {}: {}", name, ran.error()));
        return std::move(*slot);
    }

    std::expected<void, std::string> put(std::string_view name, std::string_view value) override {
        auto slot = std::make_shared<std::expected<void, std::string>>();
        auto ran = m_lane->run([inner = m_inner, slot, key = std::string(name),
                                text = std::string(value)] { *slot = inner->put(key, text); },
                               m_lane->timing().call);
        if (!ran)
            return std::unexpected(fmt::format("could not store {} in the keyring: {}", name, ran.error()));
        return *slot;
    }

private:
    std::shared_ptr<Backend> m_inner;  // shared with a call that may outlive this object
    std::shared_ptr<Lane> m_lane;
};

}  // namespace

KeyringOpener behind_lane(KeyringOpener opener, std::shared_ptr<Lane> lane) {
    if (!opener)
        return {};
    return
        [opener = std::move(opener), lane = std::move(lane)]() -> std::expected<std::unique_ptr<Backend>, std::string> {
            using Opened = std::expected<std::unique_ptr<Backend>, std::string>;
            auto slot = std::make_shared<Opened>(std::unexpected("not opened"));
            if (auto ran = lane->run([opener, slot] { *slot = opener(); }, lane->timing().open); !ran)
                return std::unexpected(ran.error());
            if (!*slot)
                return std::unexpected(slot->error());
            return std::make_unique<LaneBackend>(std::shared_ptr<Backend>(std::move(**slot)), lane);
        };
}

}  // namespace pimu::secrets
