// pimu-hook: forwards one coding-agent hook call to Pimu and, for a permission request, hands Pimu's
// answer back to the agent. It must never harm the agent: whatever fails, it exits 0 and prints
// nothing, so the agent carries on as if there were no hook. docs/hook.md is the contract.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <filesystem>
#include <string>
#include <vector>

#include "core/hook_paths.hpp"
#include "core/sys.hpp"
#include "hook/hook.hpp"

extern char** environ;

namespace {

using pimu::hook::Json;
using pimu::sys::UniqueFd;

constexpr std::size_t max_input_bytes = 8 * 1024 * 1024;
constexpr std::size_t max_answer_bytes = 1024 * 1024;
// The agents give a permission hook 120 s; Pimu gives up after 0.8 s + 108 s.
constexpr int answer_wait_ms = 115'000;
// Pimu writes a refusal's reason with the decision; an older Pimu sends none and closes.
constexpr int reason_wait_ms = 2'000;
constexpr int send_timeout_s = 2;
constexpr int status_command_wait_ms = 5'000;

long long now_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1'000'000;
}

std::string read_input() {
    if (::isatty(STDIN_FILENO))
        return {};
    auto bytes = pimu::sys::read_all(STDIN_FILENO, max_input_bytes);
    return bytes ? std::move(*bytes) : std::string();
}

pimu::hook::Surroundings surroundings() {
    pimu::hook::Surroundings s;
    std::error_code ec;
    s.cwd = std::filesystem::current_path(ec).string();
    for (const char* name : {"TERM_PROGRAM", "CURSOR_TRACE_ID"})
        if (const char* v = std::getenv(name))
            s.env[name] = v;
    return s;
}

UniqueFd connect_to_pimu() {
    auto path = pimu::hook_paths::socket_path().string();
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path)
        return {};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return {};
    timeval tv{send_timeout_s, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return {};
    return fd;
}

// Reads Pimu's answer: its first line and, after "deny", the reason line that comes with it (up to
// the next line feed or the close, waiting at most reason_wait_ms more). What is read so far when
// time runs out; split_answer drops an incomplete first line.
std::string read_answer(int fd) {
    std::string buf;
    long long deadline = now_ms() + answer_wait_ms;
    char chunk[4096];
    while (buf.size() < max_answer_bytes) {
        long long left = deadline - now_ms();
        if (left <= 0)
            return buf;
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return buf;
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return buf;
        bool had_line = buf.find('\n') != std::string::npos;
        buf.append(chunk, static_cast<std::size_t>(n));
        auto nl = buf.find('\n');
        if (nl == std::string::npos)
            continue;
        if (buf.compare(0, nl, "deny") != 0 || buf.find('\n', nl + 1) != std::string::npos)
            return buf;
        if (!had_line)
            deadline = std::min(deadline, now_ms() + reason_wait_ms);
    }
    return buf;
}

void print_line(const std::string& text) {
    if (text.empty())
        return;
    std::string line = text + "\n";
    (void)pimu::sys::write_all(STDOUT_FILENO, line);
}

// Runs the user's own status-line command (a shell command: running it is the point) with the
// status JSON on its standard input, and returns what it printed.
std::optional<std::string> run_status_command(const std::string& command, const std::string& input) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0)
        return std::nullopt;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return std::nullopt;
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
        ::execve("/bin/sh", const_cast<char**>(argv), environ);
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    UniqueFd to_child(in[1]), from_child(out[0]);
    if (pid < 0)
        return std::nullopt;
    (void)pimu::sys::write_all(to_child.get(), input);
    to_child.reset();

    std::string text;
    long long deadline = now_ms() + status_command_wait_ms;
    char chunk[4096];
    for (;;) {
        long long left = deadline - now_ms();
        pollfd p{from_child.get(), POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0)
            break;
        ssize_t n = ::read(from_child.get(), chunk, sizeof chunk);
        if (n <= 0 || text.size() > 64 * 1024)
            break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

void print_status_line(const std::string& input, const std::optional<Json>& status) {
    auto saved = pimu::read_file(pimu::hook_paths::bin_dir() / "statusline-previous.json");
    if (saved) {
        auto previous = Json::parse(*saved, nullptr, false);
        if (previous.is_object() && previous.contains("command") && previous["command"].is_string()) {
            if (auto text = run_status_command(previous["command"].get<std::string>(), input)) {
                print_line(*text);
                return;
            }
        }
    }
    print_line(pimu::hook::default_status_line(status.value_or(Json::object())));
}

int run(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    auto inv = pimu::hook::parse_args(args);
    if (!inv)
        return 0;
    std::string input = read_input();
    auto call = pimu::hook::build_call(*inv, input, surroundings());

    UniqueFd sock;
    if (call && (sock = connect_to_pimu())) {
        std::string line = pimu::hook::compact(*call) + "\n";
        if (!pimu::sys::write_all(sock.get(), line))
            sock.reset();
    }
    if (inv->statusline) {
        sock.reset();
        print_status_line(input, call);
        return 0;
    }
    if (!sock || (*call)["hook_event_name"] != "PermissionRequest")
        return 0;
    ::shutdown(sock.get(), SHUT_WR);
    auto answer = pimu::hook::split_answer(read_answer(sock.get()));
    print_line(pimu::hook::agent_output(*inv, *call, answer.word, answer.reason));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // A closed pipe on either side must not kill the agent's hook with a signal.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        return run(argc, argv);
    } catch (...) {
        return 0;
    }
}
