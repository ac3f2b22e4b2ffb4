// The relay client: one long-lived task that keeps a WebSocket open to the user's relay, sits in
// the room, answers a phone's init and carries the session's lines between the relay and a
// connection task of the LAN server, through an in-memory pipe, one sealed frame per line. It
// retries with a doubling back-off, and its state cell is all it reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "phone_link/relay_settings.hpp"

namespace pimu::phone_link {

namespace server {
struct ServerState;
}

namespace relay_client {

struct Timing {
    std::chrono::milliseconds backoff_first{2'000};
    std::chrono::milliseconds backoff_max{60'000};
    std::chrono::milliseconds refused_wait{60'000};  // access refused, too many, room taken
    std::chrono::milliseconds connect_limit{15'000};
    std::chrono::milliseconds steady_after{30'000};  // an attempt longer than this resets the back-off
    std::chrono::milliseconds keepalive{25'000};
    std::chrono::milliseconds silence{80'000};
    std::chrono::milliseconds init_pause{10'000};  // after three bad inits in a row
};

struct Options {
    Timing timing;
    // Where the trusted roots come from; none: the system's public root set.
    std::optional<std::filesystem::path> roots_file;
};

// How one attempt or connection ended.
enum class Outcome { Lost, Refused, RoomTaken, TooMany, Unreachable };

// The waits between attempts: the back-off doubles after every wait up to its ceiling; a lost
// connection that had lasted longer than `steady_after` starts it again from the first step.
class Backoff {
public:
    explicit Backoff(const Timing& timing) : m_timing(timing), m_current(timing.backoff_first) {}
    // The state to show and the wait before the next attempt, after `outcome` of an attempt that
    // lasted `attempt` in all.
    std::pair<RelayState, std::chrono::milliseconds> after(Outcome outcome, std::chrono::milliseconds attempt);

private:
    Timing m_timing;
    std::chrono::milliseconds m_current;
};

// The outcome a close frame from the relay means.
[[nodiscard]] Outcome close_outcome(std::optional<std::uint16_t> code, std::string_view reason);

// The running task; dropping the handle does not stop it, stop() does.
class RelayTask;

struct RelayHandle {
    std::shared_ptr<RelayTask> task;
    std::shared_ptr<StateCell> cell;
};

// Starts the task for the address with the credentials, serving sessions with `state`.
[[nodiscard]] RelayHandle spawn_relay_task(const boost::asio::any_io_executor& executor, RelayAddress address,
                                           RelayConfig config, std::shared_ptr<server::ServerState> state,
                                           Options options = {});
// Aborts the task (its connection and session with it) and shows "off".
void stop_relay_task(RelayHandle& handle);

}  // namespace relay_client
}  // namespace pimu::phone_link
