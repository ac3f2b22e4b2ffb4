#include "core/procs.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/data_dir.hpp"

extern char** environ;

namespace pimu::procs {

bool ExitStatus::success() const {
    return WIFEXITED(raw) && WEXITSTATUS(raw) == 0;
}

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

// Adds the action that gives the child `target`: our descriptor `fd`, or the null device for -1.
int give_stream(posix_spawn_file_actions_t* actions, int fd, int target) {
    if (fd < 0)
        return posix_spawn_file_actions_addopen(actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    return posix_spawn_file_actions_adddup2(actions, fd, target);
}

// Starts the child; on success its id. A stream whose descriptor is -1 is the null device.
std::expected<pid_t, std::string> spawn(const Command& command, int in_fd, int out_fd, int err_fd) {
    SpawnSetup setup;
    int rc = give_stream(&setup.actions, in_fd, 0);
    if (rc == 0)
        rc = give_stream(&setup.actions, out_fd, 1);
    if (rc == 0)
        rc = give_stream(&setup.actions, err_fd, 2);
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
        rc = posix_spawnattr_setflags(&setup.attr,
                                      POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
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
    const std::vector<std::string> entries = command.env ? *command.env : environment_for_children();
    std::vector<char*> envp;
    for (const std::string& entry : entries)
        envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    char** env = envp.data();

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

RunResult run_with_timeout(const Command& command, std::chrono::seconds limit, std::size_t cap, const Timing& timing) {
    auto out_pipe = make_pipe();
    if (!out_pipe)
        return StartFailed{out_pipe.error()};
    auto err_pipe = make_pipe();
    if (!err_pipe)
        return StartFailed{err_pipe.error()};

    auto started = spawn(command, -1, out_pipe->second.get(), err_pipe->second.get());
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
            std::filesystem::path folder(rest.substr(0, colon));
            if (folder.is_absolute())
                folders.push_back(std::move(folder));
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

// ---- Long-lived children ------------------------------------------------------------------------

std::expected<std::shared_ptr<Child>, std::string> Child::start(const Command& command, Pipes pipes) {
    sys::UniqueFd in_read, in_write, out_read, out_write, err_read, err_write;
    auto open_pipe = [](bool wanted, sys::UniqueFd& read_end,
                        sys::UniqueFd& write_end) -> std::expected<void, std::string> {
        if (!wanted)
            return {};
        auto made = make_pipe();
        if (!made)
            return std::unexpected(made.error());
        read_end = std::move(made->first);
        write_end = std::move(made->second);
        return {};
    };
    if (auto r = open_pipe(pipes.input, in_read, in_write); !r)
        return std::unexpected(r.error());
    if (auto r = open_pipe(pipes.output, out_read, out_write); !r)
        return std::unexpected(r.error());
    if (auto r = open_pipe(pipes.error, err_read, err_write); !r)
        return std::unexpected(r.error());

    auto fd_or_null = [](const sys::UniqueFd& fd) { return fd.get() >= 0 ? fd.get() : -1; };
    auto started = spawn(command, fd_or_null(in_read), fd_or_null(out_write), fd_or_null(err_write));
    if (!started)
        return std::unexpected(started.error());
    std::shared_ptr<Child> child(new Child(*started));
    child->input = std::move(in_write);
    child->output = std::move(out_read);
    child->error = std::move(err_read);
    return child;  // the child's ends close here, so end-of-stream reaches our readers
}

Child::~Child() {
    bool reaped;
    {
        std::lock_guard lock(m_mutex);
        reaped = m_reaped;
    }
    if (!reaped) {
        kill_tree();
        (void)wait();
    }
}

bool Child::has_exited() {
    std::lock_guard lock(m_mutex);
    if (m_reaped)
        return true;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return false;
    return info.si_pid == m_pid;
}

void Child::kill_tree() {
    std::lock_guard lock(m_mutex);
    // Unreaped, the child's id (and so its group's) still belongs to it, even as a zombie.
    if (!m_reaped)
        procs::kill_tree(m_pid);
}

ExitStatus Child::wait() {
    // Wait without reaping, so kill_tree from another thread stays safe meanwhile.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    std::lock_guard lock(m_mutex);
    if (!m_reaped) {
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        m_status.raw = status;
        m_reaped = true;
    }
    return m_status;
}

std::expected<void, std::string> write_to_pipe(int fd, std::string_view bytes) {
    // SIGPIPE is blocked on this thread while writing; one raised by a gone reader is taken back
    // before the mask is restored, so it is never delivered.
    sigset_t pipe_signal, old;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &old);
    auto written = sys::write_all(fd, bytes);
    if (!written && !was_pending) {
        const timespec zero{0, 0};
        while (::sigtimedwait(&pipe_signal, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return written;
}

namespace {

// The variables this process set for itself alone, with the values they had before (nothing: unset).
std::mutex own_variables_mutex;
std::vector<std::pair<std::string, std::optional<std::string>>> own_variables;

}  // namespace

void set_own_variable(const std::string& name, const std::string& value, bool replace) {
    std::lock_guard lock(own_variables_mutex);
    const char* before = std::getenv(name.c_str());
    if (before && !replace)
        return;
    if (std::ranges::find(own_variables, name, &decltype(own_variables)::value_type::first) == own_variables.end())
        own_variables.emplace_back(name, before ? std::optional<std::string>(before) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
}

std::vector<std::pair<std::string, std::optional<std::string>>> variables_for_children() {
    std::lock_guard lock(own_variables_mutex);
    return own_variables;
}

std::vector<std::string> environment_for_children() {
    std::lock_guard lock(own_variables_mutex);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        auto name = entry.substr(0, entry.find('='));
        if (std::ranges::find(own_variables, name, &decltype(own_variables)::value_type::first) == own_variables.end())
            env.emplace_back(entry);
    }
    for (const auto& [name, before] : own_variables)
        if (before)
            env.push_back(name + "=" + *before);
    return env;
}

std::vector<std::string> environment_with_path_first(const std::filesystem::path& folder) {
    std::vector<std::string> env;
    const char* current = std::getenv("PATH");
    std::string joined = folder.string();
    bool joinable = joined.find(':') == std::string::npos;
    if (current) {
        joined += ':';
        joined += current;
    }
    for (std::string& entry : environment_for_children()) {
        if (joinable && entry.starts_with("PATH="))
            continue;
        env.push_back(std::move(entry));
    }
    if (joinable)
        env.push_back("PATH=" + joined);
    return env;
}

}  // namespace pimu::procs
