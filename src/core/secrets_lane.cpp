#include "core/secrets_lane.hpp"

#include <pthread.h>
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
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

// Each path to the keyring is a thread of its own. A call that runs past its limit keeps its path
// for as long as it runs (its prompt stays up for whoever comes to answer it); the lane leaves that
// path behind, and the first call after the rest starts a fresh one, so a keyring that answers again
// is asked again even while the first call still waits inside.
struct Lane::State {
    struct Job {
        std::function<void()> fn;
        std::uint64_t id;
    };
    std::mutex mutex;
    std::condition_variable wake;  // the threads: a job, a path left behind, or the end
    std::condition_variable done;  // the callers: a job finished, or the lane gave up
    std::deque<Job> queue;
    std::set<std::uint64_t> finished;  // ids of finished jobs whose caller has not looked yet
    std::uint64_t next_id = 0;
    // The path taking jobs now; a thread serving an older one ends after its job. `serving` says
    // whether the current path has its thread yet.
    std::uint64_t path = 0;
    bool serving = false;
    Clock::time_point quiet_until{};  // after a late call, calls fail at once until then
    bool given_up = false;

    void serve(std::uint64_t mine) {
        ::pthread_setname_np(::pthread_self(), "pimu-keyring");
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [&] { return !queue.empty() || given_up || path != mine; });
            if (given_up || path != mine)
                return;
            Job job = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            job.fn();
            job.fn = nullptr;  // what it holds goes here, not under the lock
            lock.lock();
            finished.insert(job.id);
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
    if (Clock::now() < s.quiet_until)
        return std::unexpected(std::string(keyring_resting));
    const std::uint64_t id = ++s.next_id;
    s.queue.push_back({std::move(job), id});
    if (!s.serving) {
        // Detached: a call that never returns must not hold up the end of the program.
        std::thread([state = m_state, path = s.path] { state->serve(path); }).detach();
        s.serving = true;
    }
    s.wake.notify_all();
    if (s.done.wait_for(lock, limit, [&] { return s.finished.contains(id) || s.given_up; }) && s.finished.erase(id))
        return {};
    if (s.given_up)
        return std::unexpected("Pimu is quitting");
    // A call still queued never runs (its caller was told it failed); a running one is left to end
    // on its path, and the path is left with it.
    auto queued = std::find_if(s.queue.begin(), s.queue.end(), [&](const State::Job& j) { return j.id == id; });
    if (queued != s.queue.end()) {
        s.queue.erase(queued);
    } else {
        ++s.path;
        s.serving = false;
        s.wake.notify_all();
    }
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
