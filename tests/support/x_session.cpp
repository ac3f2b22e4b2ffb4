#include "support/x_session.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace pimu::test {

namespace {

pid_t spawn(const std::vector<std::string>& argv, posix_spawn_file_actions_t* actions = nullptr) {
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], actions, nullptr, args.data(), environ) != 0)
        throw std::runtime_error("cannot start " + argv[0]);
    return pid;
}

void end_child(pid_t pid) {
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 200; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

}  // namespace

XSession::XSession() : XSession(Options{}) {}

XSession::XSession(Options options) {
    // Xvfb picks a free display number and writes it to the descriptor it is given. GLX is left
    // out: it costs a second at every start and the web views draw without it.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 9);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    auto screen = std::to_string(options.width) + "x" + std::to_string(options.height) + "x24";
    pid_t xvfb = spawn({"Xvfb", "-displayfd", "9", "-screen", "0", screen, "-nolisten", "tcp", "+extension", "RANDR", "-extension", "GLX"},
                       &actions);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    m_children.push_back(xvfb);

    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    while (number.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0) {
        char buf[32];
        auto n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        number.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (number.find('\n') == std::string::npos) {
        end_child(xvfb);
        throw std::runtime_error("Xvfb did not start");
    }
    m_display = ":" + number.substr(0, number.find('\n'));
    ::setenv("DISPLAY", m_display.c_str(), 1);
    // No accessibility bus in a test session; GTK would only warn about it.
    ::setenv("NO_AT_BRIDGE", "1", 1);

    if (options.window_manager) {
        posix_spawn_file_actions_t quiet;
        posix_spawn_file_actions_init(&quiet);
        posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
        m_children.push_back(spawn({"openbox", "--sm-disable"}, &quiet));
        posix_spawn_file_actions_destroy(&quiet);
        bool ready = wait_until([] {
            return run_tool({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") != std::string::npos;
        });
        if (!ready)
            throw std::runtime_error("the window manager did not start");
    }
}

XSession::~XSession() {
    for (auto it = m_children.rbegin(); it != m_children.rend(); ++it)
        end_child(*it);
}

std::string run_tool(const std::vector<std::string>& argv, int* status) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = spawn(argv, &actions);
    posix_spawn_file_actions_destroy(&actions);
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
    ::waitpid(pid, &st, 0);
    if (status)
        *status = st;
    return out;
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

std::ostream& operator<<(std::ostream& out, const Frame& f) {
    return out << f.width << "x" << f.height << "+" << f.x << "+" << f.y;
}

std::optional<Frame> frame_of(const std::string& id) {
    auto text = run_tool({"xwininfo", "-id", id});
    auto field = [&](const char* name) -> std::optional<int> {
        std::smatch m;
        if (!std::regex_search(text, m, std::regex(std::string(name) + R"(:\s+(-?\d+))")))
            return std::nullopt;
        return std::stoi(m[1]);
    };
    auto x = field("Absolute upper-left X"), y = field("Absolute upper-left Y");
    auto w = field("Width"), h = field("Height");
    if (!x || !y || !w || !h)
        return std::nullopt;
    return Frame{*x, *y, *w, *h};
}

}  // namespace pimu::test
