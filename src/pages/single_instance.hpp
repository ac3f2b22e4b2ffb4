// One running copy per user: the first launch holds a lock in the private run folder and listens on
// a Unix socket beside it; a later launch finds the lock taken, hands its command line to the first
// over that socket and ends. The listener accepts only connections from its own user (checked with
// the peer's credentials) and reads at most max_message_bytes.
//
// The message is one JSON line {"args": [...], "cwd": "..."}; the running copy answers "ok\n" once
// it has taken the line, and closes the connection without a word when it refuses it.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/app_handle.hpp"

namespace pimu::single_instance {

struct Timing {
    // How long a second launch keeps trying to reach a first one that holds the lock but does not
    // listen yet (it is starting).
    std::chrono::milliseconds connect_wait{1500};
    // How long a second launch waits for the first to take its line.
    std::chrono::milliseconds answer_wait{2000};
    // How long the first waits for a connected peer's line.
    std::chrono::milliseconds read_wait{2000};
};

inline constexpr std::size_t max_message_bytes = 64 * 1024;

struct Launch {
    std::vector<std::string> args;  // the whole command line, program name first
    std::string cwd;
};

// Receives each second launch's command line, on the listener's thread.
using Handler = std::function<void(Launch)>;

[[nodiscard]] std::filesystem::path lock_path(const std::filesystem::path& run_dir);
[[nodiscard]] std::filesystem::path socket_path(const std::filesystem::path& run_dir);

// The running copy: holds the lock and listens until dropped (the socket file is then removed).
class Primary {
public:
    ~Primary();
    Primary(const Primary&) = delete;
    Primary& operator=(const Primary&) = delete;

    // Start-up claims before the application exists and names the receiver once it does. Launches
    // that arrived before are kept and handed over now, in order.
    void set_handler(Handler handler);

    class Impl;
    explicit Primary(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> m_impl;
};

// The command line went to the running copy; this process should end with status 0.
struct HandedOver {};

using Claim = std::variant<std::unique_ptr<Primary>, HandedOver>;

// What start-up does before anything else; `on_second` may be empty and set later on the Primary. Fails when the run
// folder cannot be made private, the lock cannot be taken or tested, the socket cannot be set up, or the running copy
// did not take the line.
[[nodiscard]] std::expected<Claim, std::string> claim(const std::filesystem::path& run_dir, const Launch& launch,
                                                      Handler on_second, Timing timing = {});

// The second launch's half: sends the line to the socket and waits for the answer.
[[nodiscard]] std::expected<void, std::string> hand_over(const std::filesystem::path& socket, const Launch& launch,
                                                         Timing timing = {});

// This process's command line and working folder.
[[nodiscard]] Launch this_launch(int argc, char** argv);

// A receiver that runs on_second_instance for each launch on the application's main loop.
[[nodiscard]] Handler main_loop_handler(const App& app);

// The running copy's answer to a second launch (main loop): "--shortcut <id>" with an id of a
// supported action triggers it; anything else opens the island, as the tray's Open item does.
// The working folder is not used.
void on_second_instance(const App& app, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace pimu::single_instance
