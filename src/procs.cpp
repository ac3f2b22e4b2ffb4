#include "procs.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "data_dir.hpp"

extern char** environ;

namespace pimu::procs {

bool ExitStatus::success() const { return WIFEXITED(raw) && WEXITSTATUS(raw) == 0; }

std::optional<int> ExitStatus::code() const {
    if (WIFEXITED(raw))
        return WEXITSTATUS(raw);
    return std::nullopt;
}

std::optional<int> ExitStatus::signal() const {
    if (WIFSIGNALED(raw))
        return WTERMSIG(raw);
    return std::nullopt;
}

void kill_tree(pid_t pid) {
    // 0 and negative ids would name our own group or every process; they are never a child's id.
    if (pid <= 0)
        return;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
}

void drain_pipe(sys::UniqueFd stream, std::size_t cap, std::promise<std::string> sender) {
    std::string kept;
    char block[drain_block_bytes];
    for (;;) {
        ssize_t n = ::read(stream.get(), block, sizeof block);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        std::size_t room = cap - kept.size();
        kept.append(block, std::min(room, static_cast<std::size_t>(n)));
    }
    try {
        sender.set_value(std::move(kept));
    } catch (const std::future_error&) {
        // Nobody waits for these bytes any more.
    }
}

namespace {

// Owns the posix_spawn attribute objects for one start.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

std::expected<std::pair<sys::UniqueFd, sys::UniqueFd>, std::string> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return std::unexpected(sys::last_error());
    return std::pair{sys::UniqueFd(fds[0]), sys::UniqueFd(fds[1])};
}

// Starts the child; on success its id.
std::expected<pid_t, std::string> spawn(const Command& command, int out_fd, int err_fd) {
    SpawnSetup setup;
    int rc = posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0)
        rc = posix_spawn_file_actions_adddup2(&setup.actions, out_fd, 1);
    if (rc == 0)
        rc = posix_spawn_file_actions_adddup2(&setup.actions, err_fd, 2);
    // Descriptors opened without close-on-exec by a library must not leak into the child either.
    if (rc == 0)
        rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
    if (rc == 0 && !command.cwd.empty())
        rc = posix_spawn_file_actions_addchdir_np(&setup.actions, command.cwd.c_str());

    // Its own process group, no blocked signals, and every signal's default disposition (a
    // SIGPIPE we ignore must not be ignored by the child).
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    if (rc == 0)
        rc = posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                       POSIX_SPAWN_SETSIGDEF);
    if (rc == 0)
        rc = posix_spawnattr_setpgroup(&setup.attr, 0);
    if (rc == 0)
        rc = posix_spawnattr_setsigmask(&setup.attr, &none);
    if (rc == 0)
        rc = posix_spawnattr_setsigdefault(&setup.attr, &all);
    if (rc != 0)
        return std::unexpected(std::string(std::strerror(rc)));

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(command.program.c_str()));
    for (const std::string& arg : command.args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (command.env) {
        for (const std::string& entry : *command.env)
            envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);
    }
    char** env = command.env ? envp.data() : environ;

    pid_t pid = 0;
    bool bare_name = command.program.find('/') == std::string::npos;
    rc = bare_name ? posix_spawnp(&pid, argv[0], &setup.actions, &setup.attr, argv.data(), env)
                   : posix_spawn(&pid, argv[0], &setup.actions, &setup.attr, argv.data(), env);
    if (rc != 0)
        return std::unexpected(std::string(std::strerror(rc)));
    return pid;
}

// Starts a reader thread for one stream; its bytes arrive through the returned future.
std::future<std::string> start_reader(sys::UniqueFd stream, std::size_t cap) {
    std::promise<std::string> promise;
    std::future<std::string> future = promise.get_future();
    try {
        std::thread(drain_pipe, std::move(stream), cap, std::move(promise)).detach();
    } catch (const std::system_error&) {
        // No thread: the read end closes with the failed call's arguments and the stream counts
        // as empty; a child still writing gets EPIPE instead of blocking.
    }
    return future;
}

std::string receive(std::future<std::string>& bytes, std::chrono::milliseconds wait) {
    if (!bytes.valid() || bytes.wait_for(wait) != std::future_status::ready)
        return {};
    try {
        return bytes.get();
    } catch (const std::future_error&) {
        return {};  // the reader ended without sending
    }
}

}  // namespace

RunResult run_with_timeout(const Command& command, std::chrono::seconds limit, std::size_t cap,
                           const Timing& timing) {
    auto out_pipe = make_pipe();
    if (!out_pipe)
        return StartFailed{out_pipe.error()};
    auto err_pipe = make_pipe();
    if (!err_pipe)
        return StartFailed{err_pipe.error()};

    auto started = spawn(command, out_pipe->second.get(), err_pipe->second.get());
    // Our copies of the write ends must go, or the readers would never see the end of the streams.
    out_pipe->second.reset();
    err_pipe->second.reset();
    if (!started)
        return StartFailed{started.error()};
    pid_t pid = *started;

    std::future<std::string> out = start_reader(std::move(out_pipe->first), cap);
    std::future<std::string> err = start_reader(std::move(err_pipe->first), cap);

    auto start = std::chrono::steady_clock::now();
    int status = 0;
    for (;;) {
        if (::waitpid(pid, &status, WNOHANG) == pid)
            break;
        auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
        if (elapsed >= limit) {
            // The whole group goes, so nothing the child started keeps running or holds the pipes.
            kill_tree(pid);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return TimedOut{};
        }
        std::this_thread::sleep_for(timing.poll);
    }

    Finished finished;
    finished.status.raw = status;
    finished.out = receive(out, timing.stream_wait);
    finished.err = receive(err, timing.stream_wait);
    return finished;
}

std::vector<std::filesystem::path> search_folders() {
    std::vector<std::filesystem::path> folders;
    if (const char* path = std::getenv("PATH")) {
        std::string_view rest = path;
        for (;;) {
            std::size_t colon = rest.find(':');
            folders.emplace_back(rest.substr(0, colon));
            if (colon == std::string_view::npos)
                break;
            rest.remove_prefix(colon + 1);
        }
    }
    folders.emplace_back("/opt/homebrew/bin");
    folders.emplace_back("/usr/local/bin");
    folders.push_back(home_dir() / ".local" / "bin");
    return folders;
}

std::optional<std::filesystem::path> find_program(std::string_view name) {
    for (const auto& folder : search_folders()) {
        std::filesystem::path candidate = folder / name;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0)
            return candidate;
    }
    return std::nullopt;
}

}  // namespace pimu::procs
