// The one way a test starts another program: a child process of the test, found on PATH, with its
// output in a file (or nowhere), ended with the object that started it even when the test fails.
// run_tool and run_child run a program to its end and hand back what it printed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pimu::test {

class Program {
public:
    struct Options {
        // Standard output and error go here, appended to what is there.
        std::filesystem::path output = "/dev/null";
        // Handed to the child as its descriptor 9 (Xvfb's -displayfd 9), when set.
        int descriptor = -1;
        // The child's working folder, when not this process's.
        std::filesystem::path cwd;
        // Set in the child's environment, on top of this process's.
        std::vector<std::pair<std::string, std::string>> env;
        // Standard input and output are pipes to the test (in(), out()) instead of /dev/null and
        // `output`; standard error still goes to `output`.
        bool piped = false;
    };
    // Starts `argv` (argv[0] looked up on PATH). Throws when it cannot be started.
    explicit Program(std::vector<std::string> argv, Options options);
    explicit Program(std::vector<std::string> argv) : Program(std::move(argv), Options{}) {}
    Program(std::vector<std::string> argv, std::filesystem::path output)
        : Program(std::move(argv), Options{.output = std::move(output)}) {}
    // Ends the program as end() does, unless it has already ended.
    ~Program();
    Program(Program&& other) noexcept;
    Program& operator=(Program&& other) noexcept;
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    [[nodiscard]] pid_t pid() const { return m_pid; }
    // The pipes of a `piped` program: its standard input (written by the test) and output.
    [[nodiscard]] int in() const { return m_in; }
    [[nodiscard]] int out() const { return m_out; }
    // Closes the program's standard input: it reads its end.
    void close_in();
    // True until the program has ended.
    [[nodiscard]] bool running();
    // The exit code once the program has ended (128 + the signal when a signal ended it), else
    // nothing; waits up to `limit` for the end.
    std::optional<int> wait(std::chrono::milliseconds limit);
    // SIGTERM, then SIGKILL when it has not ended within `grace`; returns how it ended.
    int end(std::chrono::milliseconds grace = std::chrono::seconds(10));

private:
    std::optional<int> reap(bool block);

    pid_t m_pid = -1;
    int m_in = -1, m_out = -1;
    std::optional<int> m_code;
};

// Runs a program with its arguments (no shell) and returns what it wrote on standard output; its
// standard error goes nowhere. The exit status, as waitpid reports it, goes to `status` when given.
std::string run_tool(const std::vector<std::string>& argv, int* status = nullptr);

struct ChildResult {
    int pid = 0;
    int status = -1;  // as waitpid reports it
    std::string out;
};
// Runs `argv` with `input` on its standard input and collects its standard output.
ChildResult run_child(const std::vector<std::string>& argv, const std::string& input);

// True when `tool` is found on PATH (a test skips when a peer it needs is missing).
[[nodiscard]] bool on_path(const std::string& tool);
// `text` as one word for sh: in single quotes, with its own single quotes escaped.
[[nodiscard]] std::string shell_quoted(const std::string& text);

}  // namespace pimu::test
