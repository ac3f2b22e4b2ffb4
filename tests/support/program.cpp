/*
 * Starts child processes through one posix_spawnp call and collects their output and how they
 * ended. Program, run_tool and run_child each fill a Streams, which launch turns into file actions
 * that the child carries out in the order they were added. Program keeps the pid and stores the
 * exit code once known; running, wait and end learn of the end through reap. run_tool and
 * run_child read the output to its end before they wait for the child, so it cannot stay blocked
 * on a full pipe.
 */
#include "support/program.hpp"

#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/wait.hpp"

extern char** environ;

namespace pimu::test {

namespace {

// Where the child's standard streams come from: a descriptor of ours, or a file opened for it.
struct Streams {
    int in = -1;                     // dup'ed to 0 when set
    int out = -1;                    // dup'ed to 1 when set, else `out_file`
    std::filesystem::path out_file;  // appended to; stderr follows stdout when `err_follows`
    bool err_follows = true;
    bool err_quiet = false;          // stderr to /dev/null
    std::filesystem::path err_file;  // else appended to, when set (else inherited)
    bool in_null = false;            // stdin from /dev/null, when `in` is not set
    int descriptor = -1;             // dup'ed to 9 when set
    std::filesystem::path cwd;
    const std::vector<std::pair<std::string, std::string>>* env = nullptr;
};

// This process's environment with `extra` set on top, as posix_spawn takes it.
struct Environment {
    std::vector<std::string> entries;
    std::vector<char*> pointers;

    explicit Environment(const std::vector<std::pair<std::string, std::string>>& extra) {
        for (char** e = environ; *e; ++e) {
            std::string_view entry(*e);
            auto name = entry.substr(0, entry.find('='));
            // An inherited entry whose name is in `extra` is left out here rather than
            // overwritten, so that the finished list holds one entry for that name and a lookup
            // cannot find the old value first.
            bool replaced = false;
            for (const auto& [n, v] : extra)
                replaced = replaced || n == name;
            if (!replaced)
                entries.emplace_back(entry);
        }
        // A name given twice takes its last value, as setenv one after the other would.
        for (std::size_t i = 0; i < extra.size(); ++i) {
            bool later = false;
            for (std::size_t j = i + 1; j < extra.size(); ++j)
                later = later || extra[j].first == extra[i].first;
            if (!later)
                entries.push_back(extra[i].first + "=" + extra[i].second);
        }
        // Pointers are taken only after the last entry is in place: growing the vector moves its
        // strings, and a short string carries its characters along, which would leave earlier
        // pointers dangling.
        for (auto& e : entries)
            pointers.push_back(e.data());
        pointers.push_back(nullptr);
    }
};

// The one place a child is started. Throws when it cannot be.
pid_t launch(const std::vector<std::string>& argv, const Streams& s) {
    if (argv.empty())
        throw std::invalid_argument("no program to start");
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (s.in >= 0)
        posix_spawn_file_actions_adddup2(&actions, s.in, 0);
    else if (s.in_null)
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (s.out >= 0)
        posix_spawn_file_actions_adddup2(&actions, s.out, 1);
    else if (!s.out_file.empty())
        posix_spawn_file_actions_addopen(&actions, 1, s.out_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Comes after the actions for descriptor 1, because err_follows copies whatever 1 is at that
    // moment. Placed earlier, stderr would go to the test's own stdout instead of the child's file
    // or pipe.
    if (s.err_quiet)
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    else if (s.err_follows)
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    else if (!s.err_file.empty())
        posix_spawn_file_actions_addopen(&actions, 2, s.err_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (s.descriptor >= 0)
        posix_spawn_file_actions_adddup2(&actions, s.descriptor, 9);
    // The folder changes after the files are opened, so a relative output path is resolved against
    // this process's folder, not against cwd.
    if (!s.cwd.empty())
        posix_spawn_file_actions_addchdir_np(&actions, s.cwd.c_str());
    // Declared out here because the spawn call reads pointers into its strings; it must outlive
    // that call. With nothing extra to set, the child gets environ as it is.
    std::optional<Environment> env;
    if (s.env && !s.env->empty())
        env.emplace(*s.env);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env ? env->pointers.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw std::runtime_error("cannot start " + argv[0]);
    return pid;
}

// Takes a waitpid status of an ended child. Exit code 3 gives 3, and death by SIGKILL (9) gives
// 128 + 9 = 137.
int exit_code(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

Program::Program(std::vector<std::string> argv, Options options) {
    Streams streams{.out_file = options.output,
                    .in_null = true,
                    .descriptor = options.descriptor,
                    .cwd = options.cwd,
                    .env = &options.env};
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    // Both pipes are close-on-exec, so the child keeps only the copies dup2 makes on 0 and 1. If
    // it also inherited the write end of its own stdin, close_in could not bring it to end of
    // file.
    if (options.piped) {
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        streams.in = in[0];
        streams.out = out[1];
        // With stdout on a pipe, stderr must not follow it, or messages would mix with the data
        // the test reads. The output path goes to err_file, and launch ignores out_file because
        // `out` is set.
        streams.err_follows = false;
        streams.err_file = options.output;
    }
    try {
        m_pid = launch(argv, streams);
    } catch (...) {
        for (int fd : {in[0], in[1], out[0], out[1]})
            if (fd >= 0)
                ::close(fd);
        throw;
    }
    if (options.piped) {
        ::close(in[0]);
        ::close(out[1]);
        m_in = in[1];
        m_out = out[0];
    }
}

Program::~Program() {
    if (m_pid > 0)
        end();
}

// The source is left with pid -1 and no descriptors, so its destructor neither signals the child
// nor closes pipes that now belong to this object.
Program::Program(Program&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1)),
      m_in(std::exchange(other.m_in, -1)),
      m_out(std::exchange(other.m_out, -1)),
      m_code(other.m_code) {}

Program& Program::operator=(Program&& other) noexcept {
    if (this != &other) {
        // The program held so far is ended and reaped first; overwriting its pid would leave it
        // running with nobody to wait for it.
        if (m_pid > 0)
            end();
        m_pid = std::exchange(other.m_pid, -1);
        m_in = std::exchange(other.m_in, -1);
        m_out = std::exchange(other.m_out, -1);
        m_code = other.m_code;
    }
    return *this;
}

void Program::close_in() {
    if (m_in >= 0)
        ::close(std::exchange(m_in, -1));
}

// A child can be reaped only once, so the code is kept in m_code and later calls return it without
// touching the pid, which the system may have reused. Without `block`, a child still running gives
// an empty result.
std::optional<int> Program::reap(bool block) {
    if (m_code || m_pid <= 0)
        return m_code;
    int status = 0;
    pid_t got;
    while ((got = ::waitpid(m_pid, &status, block ? 0 : WNOHANG)) < 0 && errno == EINTR) {
    }
    if (got == m_pid)
        m_code = exit_code(status);
    return m_code;
}

bool Program::running() {
    return m_pid > 0 && !reap(false);
}

// An empty result means the limit passed and the program is still running; nothing is sent to it.
std::optional<int> Program::wait(std::chrono::milliseconds limit) {
    wait_until([&] { return reap(false).has_value(); }, limit);
    return m_code;
}

int Program::end(std::chrono::milliseconds grace) {
    // The pipes are closed before any signal, so a program reading its stdin sees the end of it
    // and one blocked on writing stdout is released.
    close_in();
    if (m_out >= 0)
        ::close(std::exchange(m_out, -1));
    if (m_pid <= 0)
        return -1;
    // Signals go only to a child not yet reaped, while its pid is surely still its own. This also
    // makes a second call harmless: it returns the stored code.
    if (!reap(false)) {
        ::kill(m_pid, SIGTERM);
        if (!wait(grace)) {
            ::kill(m_pid, SIGKILL);
            // SIGKILL cannot be caught, so this blocking wait is for the kernel to finish the
            // child, and it leaves no zombie.
            reap(true);
        }
    }
    return m_code.value_or(-1);
}

std::string run_tool(const std::vector<std::string>& argv, int* status) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    pid_t pid;
    try {
        pid = launch(argv, {.out = fds[1], .err_follows = false, .err_quiet = true});
    } catch (...) {
        ::close(fds[0]);
        ::close(fds[1]);
        throw;
    }
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    for (;;) {
        auto n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (status)
        *status = st;
    return out;
}

ChildResult run_child(const std::vector<std::string>& argv, const std::string& input) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0)
        return {};
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return {};
    }
    ChildResult result;
    pid_t pid = -1;
    try {
        pid = launch(argv, {.in = in[0], .out = out[1], .err_follows = false});
    } catch (const std::runtime_error&) {
    }
    ::close(in[0]);
    ::close(out[1]);
    if (pid < 0) {
        ::close(in[1]);
        ::close(out[0]);
        return result;
    }
    result.pid = pid;
    // Input is written on a thread of its own while this one reads. With a single thread, a child
    // such as cat and a large input would block each other: the child on its full stdout, the test
    // on the full stdin. Closing the descriptor at the end lets the child see end of input.
    std::thread feeder([fd = in[1], &input] {
        std::size_t sent = 0;
        while (sent < input.size()) {
            ssize_t n = ::write(fd, input.data() + sent, input.size() - sent);
            if (n <= 0)
                break;
            sent += static_cast<std::size_t>(n);
        }
        ::close(fd);
    });
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            result.out.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    feeder.join();
    while (::waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
    }
    return result;
}

bool on_path(const std::string& tool) {
    int status = 0;
    // `command -v` is a shell builtin, so it needs sh, and the name is quoted to stay one word.
    run_tool({"sh", "-c", "command -v " + shell_quoted(tool) + " >/dev/null 2>&1"}, &status);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A quote inside closes the string, adds an escaped quote and opens it again: it's becomes
// 'it'\''s'. Empty text gives '', still one word.
std::string shell_quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace pimu::test
