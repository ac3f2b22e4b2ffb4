// Test peers of the hook socket: a plain Unix-socket client, and reading the program's log back.
// (run_child, for the hook program, lives in support/program.hpp.)
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/program.hpp"

namespace pimu::test {

// Connects to `path`, sends `bytes` (send errors are ignored: the server may close first), closes
// the sending side when `end_stream`, then reads until the server closes. Fails the test when the
// server keeps the connection open past `limit`.
std::string exchange(const std::string& path, const std::string& bytes, bool end_stream = true,
                     std::chrono::milliseconds limit = std::chrono::seconds(20));

// True when something accepts connections at `path`.
bool can_connect(const std::string& path);

// The messages of pimu.log in `data_dir`, time stamps removed.
std::vector<std::string> log_messages(const std::filesystem::path& data_dir);
// Waits until pimu.log holds `message`.
bool wait_for_log(const std::filesystem::path& data_dir, const std::string& message,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace pimu::test
