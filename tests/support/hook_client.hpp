// Test peers of the hook socket: a plain Unix-socket client, a child-process runner, and reading
// the program's log back.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace pimu::test {

// Connects to `path`, sends `bytes` (send errors are ignored: the server may close first), closes
// the sending side when `end_stream`, then reads until the server closes. Fails the test when the
// server keeps the connection open past `limit`.
std::string exchange(const std::string& path, const std::string& bytes, bool end_stream = true,
                     std::chrono::milliseconds limit = std::chrono::seconds(20));

// True when something accepts connections at `path`.
bool can_connect(const std::string& path);

struct ChildResult {
    int pid = 0;
    int status = -1;  // as waitpid reports it
    std::string out;
};
// Runs `argv` with `input` on its standard input and collects its standard output.
ChildResult run_child(const std::vector<std::string>& argv, const std::string& input);

// The messages of pimu.log in `data_dir`, time stamps removed.
std::vector<std::string> log_messages(const std::filesystem::path& data_dir);
// Waits until pimu.log holds `message`.
bool wait_for_log(const std::filesystem::path& data_dir, const std::string& message,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace pimu::test
