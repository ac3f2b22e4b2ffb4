// The keyring's calls, each with an end. A Secret Service call may wait on a password prompt that
// nobody answers (a locked keyring, a missing default collection) and then never returns; so every
// call runs on a thread of its own ("pimu-keyring"), one at a time, and its caller waits at most a
// limit. A call past its limit is left to end on that thread (its prompt stays up for whoever comes
// to answer it; cancelling it leaves libsecret's call unfinished for good), and the thread is left
// with it: later calls fail at once for a rest, rather than each waiting out a limit of its own,
// and the first call after the rest goes to the keyring on a fresh thread, so a keyring unlocked
// meanwhile is used again even while the first prompt is still up.
// Giving up (shutdown) ends every wait at once. The thread is never joined.
// Internal to the secret store.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/secrets.hpp"

namespace pimu::secrets {

// The failure of a call made while an earlier one is late: logged once, with that late call.
inline constexpr std::string_view keyring_resting =
    "the keyring did not answer a moment ago (it may be waiting for its password)";

class Lane {
public:
    explicit Lane(KeyringTiming timing = {});
    // Gives up; a call still running is left to end on its thread.
    ~Lane();
    Lane(const Lane&) = delete;
    Lane& operator=(const Lane&) = delete;

    // Runs `job` on the lane's thread and waits for it at most `limit`. Fails without waiting when
    // the lane has given up or an earlier call ran past its limit less than a rest ago; fails at
    // the limit.
    [[nodiscard]] std::expected<void, std::string> run(std::function<void()> job, std::chrono::milliseconds limit);

    // Ends every wait at once, and every later call fails ("Pimu is quitting").
    void give_up();

    [[nodiscard]] const KeyringTiming& timing() const { return m_timing; }

private:
    struct State;
    std::shared_ptr<State> m_state;
    KeyringTiming m_timing;
};

// The opener run on the lane within timing.open, its keyring's calls each within timing.call.
[[nodiscard]] KeyringOpener behind_lane(KeyringOpener opener, std::shared_ptr<Lane> lane);

}  // namespace pimu::secrets
