/*
 * Keeps one running copy per run directory and passes the command line of a later launch to it.
 * claim() tries to lock a file: the winner becomes the primary and listens on a Unix socket, while
 * a loser sends its arguments and working directory there as one line of JSON and waits for "ok".
 * The primary's own thread accepts, checks and decodes these messages, then gives them to a
 * handler, or queues them until one is set. main_loop_handler() moves that work to the main loop,
 * where on_second_instance() triggers a shortcut action or opens the island.
 */
#include "pages/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/data_dir.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/sys.hpp"
#include "pages/events.hpp"
#include "pages/shortcuts.hpp"
#include "platform/shell.hpp"

namespace pimu::single_instance {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::expected<sockaddr_un, std::string> address_of(const fs::path& socket) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& p = socket.native();
    // The terminating zero must fit as well, so a path exactly as long as the array is refused:
    // with Linux's 108 bytes, 107 characters is the longest that passes.
    if (p.size() >= sizeof addr.sun_path)
        return std::unexpected("the socket path is too long: " + p);
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    return addr;
}

int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Never negative, because poll() takes a negative time-out as "wait for ever". Fractions are
    // cut off, so with 0.6 ms left the result is 0 and poll() only checks.
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for `events` on `fd` until the deadline; false on time-out or error.
bool wait_for(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, remaining_ms(deadline));
        if (n > 0)
            return true;
        if (n == 0)
            return false;
        // A signal only restarts the wait, and the time left is worked out afresh, so repeated
        // signals don't extend the deadline.
        if (errno != EINTR)
            return false;
    }
}

// Reads up to and including the first line break, at most `limit` bytes in all.
std::expected<std::string, std::string> read_line(int fd, std::size_t limit, Clock::time_point deadline) {
    std::string line;
    char buf[4096];
    for (;;) {
        // The deadline covers the whole line, not each piece, so a sender that trickles bytes gets
        // no extra time.
        if (!wait_for(fd, POLLIN, deadline))
            return std::unexpected("no line in time");
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::unexpected(sys::last_error());
        if (n == 0)
            return std::unexpected("the connection ended before a line");
        line.append(buf, static_cast<std::size_t>(n));
        if (auto nl = line.find('\n'); nl != std::string::npos) {
            // The limit counts the line break: with 16, fifteen characters and a break pass,
            // sixteen and a break fail. Bytes received after the break are dropped.
            if (nl + 1 > limit)
                return std::unexpected("the line is too long");
            line.resize(nl);
            return line;
        }
        // Without a break so far, the break itself would already exceed the limit, so reading on
        // is pointless. A single recv() may overshoot the limit by up to one buffer before this
        // check.
        if (line.size() >= limit)
            return std::unexpected("the line is too long");
    }
}

// Accepts an object with an "args" array of strings and a "cwd" string. One argument of another
// type rejects the whole message; additional keys are ignored.
std::expected<Launch, std::string> decode(std::string_view line) {
    auto doc = json::parse(line, {.max_depth = 4, .duplicates = json::DuplicateKeys::Reject});
    if (!doc)
        return std::unexpected(doc.error());
    if (!doc->is_object() || !doc->contains("args") || !doc->contains("cwd"))
        return std::unexpected("not a launch");
    const auto& args = (*doc)["args"];
    const auto& cwd = (*doc)["cwd"];
    if (!args.is_array() || !cwd.is_string())
        return std::unexpected("not a launch");
    Launch launch;
    for (const auto& a : args) {
        if (!a.is_string())
            return std::unexpected("not a launch");
        launch.args.push_back(a.get<std::string>());
    }
    launch.cwd = cwd.get<std::string>();
    return launch;
}

}  // namespace

fs::path lock_path(const fs::path& run_dir) {
    return run_dir / "instance.lock";
}
fs::path socket_path(const fs::path& run_dir) {
    return run_dir / "instance.sock";
}

class Primary::Impl {
public:
    Impl(sys::UniqueFd lock, sys::UniqueFd listener, sys::UniqueFd wake_read, sys::UniqueFd wake_write, fs::path socket,
         Handler handler, Timing timing)
        : m_lock(std::move(lock)),
          m_listener(std::move(listener)),
          m_wake_read(std::move(wake_read)),
          m_wake_write(std::move(wake_write)),
          m_socket(std::move(socket)),
          m_handler(std::move(handler)),
          m_timing(timing) {
        // Started in the body, once every other member is initialised, because serve() uses them
        // at once from the new thread.
        m_thread = std::thread([this] { serve(); });
    }

    ~Impl() {
        // The flag is set before the byte is written, and the byte wakes a poll() that has no
        // time-out. The join then waits for a connection still being handled, including its
        // handler, so the object must not be destroyed from a handler running on this thread.
        m_stop = true;
        (void)sys::write_all(m_wake_write.get(), "x");
        m_thread.join();
        // Removed before the lock is released, so a new first launch never finds our file.
        std::error_code ec;
        fs::remove(m_socket, ec);
    }

private:
    // Connections are handled one at a time; later ones wait in the listen queue, and a silent one
    // holds them up for at most read_wait.
    void serve() {
        pthread_setname_np(pthread_self(), "pimu-instance");
        while (!m_stop) {
            pollfd fds[2] = {{m_listener.get(), POLLIN, 0}, {m_wake_read.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                append_log("second launch: poll failed: " + sys::last_error());
                return;
            }
            // Looked at before the listener, so a stop request wins over a connection that arrived
            // at the same moment.
            if (fds[1].revents)
                return;
            if (!(fds[0].revents & POLLIN))
                continue;
            sys::UniqueFd conn(::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!conn)
                continue;
            handle(conn.get());
        }
    }

    void handle(int fd) {
        ucred cred{};
        socklen_t len = sizeof cred;
        // The kernel supplies the peer's user id, so it doesn't depend on anything the peer sends.
        // A different user gets no answer, just a closed connection.
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
            append_log("second launch: refused a connection from user " + std::to_string(cred.uid));
            return;
        }
        auto line = read_line(fd, max_message_bytes, Clock::now() + m_timing.read_wait);
        if (!line) {
            append_log("second launch: " + line.error());
            return;
        }
        auto launch = decode(*line);
        if (!launch) {
            append_log("second launch: unusable message: " + launch.error());
            return;
        }
        (void)::send(fd, "ok\n", 3, MSG_NOSIGNAL);
        // The sender already has its "ok" and doesn't wait for the handler. The handler is copied
        // under the mutex and called outside it, so it may call set_handler() without a deadlock.
        Handler handler;
        {
            std::lock_guard lock(m_handler_mutex);
            if (!m_handler) {
                m_waiting.push_back(std::move(*launch));
                return;
            }
            handler = m_handler;
        }
        handler(std::move(*launch));
    }

public:
    // Queued launches run on the caller's thread in order of arrival, after the mutex is released.
    // The serving thread can already be calling the new handler by then, so it must cope with
    // concurrent calls, and a new launch may overtake a queued one.
    void set_handler(Handler handler) {
        std::vector<Launch> waiting;
        {
            std::lock_guard lock(m_handler_mutex);
            m_handler = handler;
            waiting.swap(m_waiting);
        }
        if (handler)
            for (auto& launch : waiting)
                handler(std::move(launch));
    }

private:
    // Holding the lock's descriptor open is what marks this process as the first copy; it closes
    // with the members, after the destructor body has removed the socket file.
    sys::UniqueFd m_lock, m_listener, m_wake_read, m_wake_write;
    fs::path m_socket;
    std::mutex m_handler_mutex;
    Handler m_handler;
    std::vector<Launch> m_waiting;  // taken before a receiver was named
    Timing m_timing;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

Primary::Primary(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
Primary::~Primary() = default;
void Primary::set_handler(Handler handler) {
    m_impl->set_handler(std::move(handler));
}

// The handler may be called on the serving thread, so it only posts the launch, with its own copy
// of the app handle, to the main loop.
Handler main_loop_handler(const App& app) {
    return [app](Launch launch) {
        app.shell().post_main([app, launch = std::move(launch)] { on_second_instance(app, launch.args, launch.cwd); });
    };
}

std::expected<void, std::string> hand_over(const fs::path& socket, const Launch& launch, Timing timing) {
    auto addr = address_of(socket);
    if (!addr)
        return std::unexpected(addr.error());
    json::Json message = json::Json::object();
    message["args"] = launch.args;
    message["cwd"] = launch.cwd;
    // JSON escapes line breaks inside strings, so an argument that contains one cannot end the
    // message early.
    std::string line = json::dump(message) + "\n";
    if (line.size() > max_message_bytes)
        return std::unexpected("the command line is too long to hand over");

    // The first copy may hold the lock but not listen yet: try again until the wait is over.
    auto connect_deadline = Clock::now() + timing.connect_wait;
    sys::UniqueFd fd;
    for (;;) {
        // A new socket for each attempt, since the state of one whose connect() failed is
        // unspecified.
        fd = sys::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd)
            return std::unexpected(sys::last_error());
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0)
            break;
        int err = errno;
        // ENOENT means the socket file isn't there yet, ECONNREFUSED that nobody listens on it
        // yet. Other errors end the loop at once; the deadline is tested after an attempt, so at
        // least one is made.
        if ((err != ENOENT && err != ECONNREFUSED && err != EAGAIN) || Clock::now() >= connect_deadline)
            return std::unexpected("the running copy of Pimu cannot be reached: " + std::string(std::strerror(err)));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A refusing copy closes at once: the write must fail with EPIPE, not end us with SIGPIPE.
    for (std::size_t sent = 0; sent < line.size();) {
        ssize_t n = ::send(fd.get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::unexpected("the running copy of Pimu did not take the command line");
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd.get(), SHUT_WR);
    auto answer = read_line(fd.get(), 16, Clock::now() + timing.answer_wait);
    // "ok" says the launch was decoded and accepted, not that its action has run.
    if (!answer || *answer != "ok")
        return std::unexpected("the running copy of Pimu did not take the command line");
    return {};
}

std::expected<Claim, std::string> claim(const fs::path& run_dir, const Launch& launch, Handler on_second,
                                        Timing timing) {
    if (auto r = ensure_private_dir(run_dir); !r)
        return std::unexpected(r.error());
    auto sock = socket_path(run_dir);
    auto addr = address_of(sock);
    if (!addr)
        return std::unexpected(addr.error());

    auto opened = open_own_file(lock_path(run_dir), O_RDWR | O_CREAT);
    if (!opened)
        return std::unexpected("cannot open " + lock_path(run_dir).string() + ": " + opened.error().reason);
    sys::UniqueFd lock = std::move(*opened);
    // The kernel drops the lock when its holder ends, even by a crash, so a leftover lock file
    // blocks nobody. The file is never deleted: a process could otherwise lock a new file while
    // another still holds the old one.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK)
            return std::unexpected("cannot lock " + lock_path(run_dir).string() + ": " + sys::last_error());
        // A failed hand-over is an error and never a reason to become primary, because the other
        // copy still holds the lock.
        if (auto r = hand_over(sock, launch, timing); !r)
            return std::unexpected(r.error());
        return HandedOver{};
    }

    // We are the first copy. A socket file left by a copy that ended without cleaning up is stale.
    ::unlink(sock.c_str());
    sys::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener)
        return std::unexpected(sys::last_error());
    // bind() fails if the path exists, hence the unlink before it; that is done only under the
    // lock, so it can't remove a running copy's socket.
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
        return std::unexpected("cannot listen on " + sock.string() + ": " + sys::last_error());
    ::chmod(sock.c_str(), 0600);
    // Until this call, connecting is refused and hand_over() tries again, so nobody gets through
    // before the mode is set.
    if (::listen(listener.get(), 8) != 0)
        return std::unexpected("cannot listen on " + sock.string() + ": " + sys::last_error());
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        return std::unexpected(sys::last_error());
    auto impl = std::make_unique<Primary::Impl>(std::move(lock), std::move(listener), sys::UniqueFd(pipe_fds[0]),
                                                sys::UniqueFd(pipe_fds[1]), sock, std::move(on_second), timing);
    return std::make_unique<Primary>(std::move(impl));
}

Launch this_launch(int argc, char** argv) {
    Launch launch;
    for (int i = 0; i < argc; ++i)
        launch.args.emplace_back(argv[i]);
    std::error_code ec;
    auto cwd = fs::current_path(ec);
    // If the directory can't be read, for instance because it was deleted, the launch goes on
    // without it.
    if (!ec)
        launch.cwd = cwd.string();
    return launch;
}

void on_second_instance(const App& app, const std::vector<std::string>& args, const std::string&) {
    // With "pimu --shortcut openChat" the word after the flag names the action. A flag with
    // nothing after it, an unknown name or an unsupported action such as attachFrontWindow falls
    // through and opens the island.
    auto flag = std::find(args.begin(), args.end(), "--shortcut");
    if (flag != args.end() && std::next(flag) != args.end()) {
        // Compared separately because the stop key isn't in the action table; it takes the same
        // path as a real key press.
        if (*std::next(flag) == shortcuts::agent_stop_action) {
            shortcuts::on_hotkey(app, shortcuts::agent_stop_hotkey, platform::KeyState::Pressed);
            return;
        }
        const auto* action = shortcuts::find_action(*std::next(flag));
        if (action && action->supported) {
            shortcuts::run_shortcut_action(app, action->id);
            return;
        }
    }
    island::emit_to_island(app.shell(), "tray", "open");
}

}  // namespace pimu::single_instance
