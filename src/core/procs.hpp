// Running a child process with a time limit while its output and error streams are read in the
// background, so that a child that writes much can neither block on a full pipe nor fill the memory.
//
// Children get an argument vector (never a shell line), the null device as standard input, no
// descriptor of ours besides their own pipes, and a process group of their own; a time-out ends
// that whole group.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <sys/types.h>

#include "core/sys.hpp"

namespace pimu::procs {

// A prepared command. The program is a path, or a bare name looked up in this process's PATH.
struct Command {
    std::string program;
    std::vector<std::string> args;
    // "NAME=value" entries; nothing means the child inherits this process's (environment_for_children).
    std::optional<std::vector<std::string>> env;
    // Empty means this process's working folder.
    std::filesystem::path cwd;
};

// How a child ended, as waitpid reports it.
struct ExitStatus {
    int raw = 0;
    [[nodiscard]] bool success() const;
    // The exit code when the child exited, nothing when a signal ended it.
    [[nodiscard]] std::optional<int> code() const;
    [[nodiscard]] std::optional<int> signal() const;
};

struct Finished {
    std::string out;  // at most the cap
    ExitStatus status;
    std::string err;  // at most the cap
};
struct StartFailed {
    std::string error;  // the system's text
};
struct TimedOut {};
using RunResult = std::variant<Finished, StartFailed, TimedOut>;

struct Timing {
    // How often the child is asked whether it has ended.
    std::chrono::milliseconds poll = std::chrono::milliseconds(40);
    // How long each stream's bytes are awaited after the child ended; a stream that something the
    // child left behind still holds open counts as empty.
    std::chrono::milliseconds stream_wait = std::chrono::milliseconds(500);
};

// Bytes read per block by a stream reader.
inline constexpr std::size_t drain_block_bytes = 8192;

// Runs the command to its end or its time limit, keeping at most `cap` bytes of each stream.
// The child is killed (with its process group) once the whole seconds elapsed reach `limit`, and is
// always reaped before this returns. Blocks the calling thread: call it on a worker thread.
[[nodiscard]] RunResult run_with_timeout(const Command& command, std::chrono::seconds limit, std::size_t cap,
                                         const Timing& timing = {});

// Reads `stream` to its end (or a read error) in blocks of at most 8,192 bytes, keeping the first
// `cap` bytes and discarding the rest, then sends what it kept once. A gone receiver is ignored.
void drain_pipe(sys::UniqueFd stream, std::size_t cap, std::promise<std::string> sender);

// Sends SIGKILL to the process group `pid` and then to the process itself. Does nothing for 0;
// errors are ignored.
void kill_tree(pid_t pid);

// Sets a variable for this process alone: the programs it starts get the value the variable had
// before (or none), whatever this process set. Call it before other threads start.
void set_own_variable(const std::string& name, const std::string& value, bool replace = true);

// Each variable set for this process alone, with what the programs it starts get (nothing: unset).
[[nodiscard]] std::vector<std::pair<std::string, std::optional<std::string>>> variables_for_children();

// This process's environment as the programs it starts get it: "NAME=value" entries.
[[nodiscard]] std::vector<std::string> environment_for_children();

// The folders searched for a command-line program, in order: those of PATH (none when it is
// unset, repeats kept, relative entries such as "." or "" skipped: they would make the program
// depend on the working folder), then /opt/homebrew/bin, /usr/local/bin and ~/.local/bin.
[[nodiscard]] std::vector<std::filesystem::path> search_folders();

// The first `name` in the search folders that is an executable file (links followed, a regular
// file with at least one execute bit), or nothing.
[[nodiscard]] std::optional<std::filesystem::path> find_program(std::string_view name);

// ---- Long-lived children ------------------------------------------------------------------------

// Which of a child's standard streams are pipes to us; the others are the null device.
struct Pipes {
    bool input = false;
    bool output = false;
    bool error = false;
};

// A started child that leads a process group of its own. The child is reaped only by wait() (or
// the destructor), and kill_tree() signals only while it is not reaped yet, so its process id and
// group id can never name a process that reused them. Safe to share between threads.
class Child {
public:
    // Starts the command; the pipes asked for are in input/output/error (our ends, close-on-exec).
    [[nodiscard]] static std::expected<std::shared_ptr<Child>, std::string> start(const Command& command, Pipes pipes);
    // A child still running is killed with its group and reaped.
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    [[nodiscard]] pid_t pid() const { return m_pid; }
    // Whether the child has ended, without reaping it. A failure to ask counts as still running.
    [[nodiscard]] bool has_exited();
    // SIGKILL to the child's process group and then to the child, unless it is already reaped.
    void kill_tree();
    // Waits for the child to end and reaps it; later calls answer the same status.
    ExitStatus wait();

    sys::UniqueFd input;   // write end of its standard input
    sys::UniqueFd output;  // read end of its standard output
    sys::UniqueFd error;   // read end of its error output

private:
    explicit Child(pid_t pid) : m_pid(pid) {}
    pid_t m_pid;
    std::mutex m_mutex;
    bool m_reaped = false;  // guarded by m_mutex
    ExitStatus m_status;    // guarded by m_mutex
};

// Writes all of `bytes` to a pipe. A reader that is gone gives an error (EPIPE), never SIGPIPE
// for this process.
[[nodiscard]] std::expected<void, std::string> write_to_pipe(int fd, std::string_view bytes);

// The environment of this process with PATH replaced by `folder` followed by the folders of the
// current PATH (when set), joined with ":"; unchanged when one of them holds a ":".
[[nodiscard]] std::vector<std::string> environment_with_path_first(const std::filesystem::path& folder);

}  // namespace pimu::procs
