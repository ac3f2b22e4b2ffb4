/*
 * Turns recorded samples into text with whisper programs on this computer. start_all keeps one
 * whisper-server child per model loaded and listening on a loopback port. transcribe asks the
 * recorded server for its model and falls back to a single whisper-cli run when that server cannot
 * be asked. m_mutex guards the list of running servers, and slow work such as starting, asking and
 * ending them happens outside it. Child pids also go to a file, from which a later run ends
 * servers that were left behind.
 */
#include "voice/server.hpp"

#include <algorithm>
#include <cerrno>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/data_dir.hpp"
#include "core/log.hpp"
#include "core/procs.hpp"
#include "core/sys.hpp"
#include "core/text.hpp"
#include "island/codex_plan.hpp"
#include "voice/server_wire.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace pimu::voice {

fs::path models_dir(const fs::path& data_dir) {
    return data_dir / "voice";
}

namespace {

bool is_cli_name(const fs::path& p) {
    std::string name = p.filename().string();
    // The length of "whisper-cli". Case is folded for ASCII letters only, so "Whisper-CLI" is
    // found too.
    if (name.size() != 11)
        return false;
    for (auto& c : name)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
    return name == "whisper-cli";
}

}  // namespace

std::optional<fs::path> find_engine(const fs::path& models) {
    std::error_code ec;
    fs::recursive_directory_iterator it(models / "engine", fs::directory_options::skip_permission_denied, ec);
    // A missing "engine" folder sets `ec`, which skips the loop and leads to the command search
    // path. An error during the walk ends it the same way.
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Files in "engine" itself are the first level; folders deeper than the fourth are not entered.
        if (it.depth() >= 3)
            it.disable_recursion_pending();
        // A separate error code, so that one entry that cannot be examined does not stop the walk.
        std::error_code file_ec;
        if (is_cli_name(it->path()) && !it->is_directory(file_ec))
            return it->path();
    }
    return codex_plan::command_search_path("whisper-cli");
}

}  // namespace pimu::voice

namespace pimu::voice::server {

namespace {

std::optional<std::uint16_t> free_port() {
    sys::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return std::nullopt;
    // The port stays 0, which lets the kernel pick a free one; getsockname then reads it back. The
    // socket closes on return, so another process could take the port before the server binds it.
    // start_one therefore checks who is listening.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return std::nullopt;
    return ntohs(addr.sin_port);
}

// The inodes of the listening TCP sockets on `port`, whatever their local address, IPv4 and IPv6.
std::vector<std::string> listeners_on(std::uint16_t port) {
    std::vector<std::string> out;
    // The kernel tables write the port as four upper-case hex digits after a colon: 8080 is
    // ":1F90".
    const std::string wanted = fmt::format(":{:04X}", port);
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        auto text = read_file(table);
        if (!text)
            continue;
        std::istringstream lines(*text);
        std::string line;
        std::getline(lines, line);  // the heading
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            // The inode is the tenth field, so the nine before it are read just to get there.
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
                  inode))
                continue;
            if (state == "0A" && local.ends_with(wanted))  // 0A: listening
                out.push_back(inode);
        }
    }
    return out;
}

// Whether the port is served by the process itself: every listener on it is one of its sockets.
// Any local account may bind a free port first, and must never be handed what was heard.
bool serves_port(pid_t pid, std::uint16_t port) {
    auto inodes = listeners_on(port);
    // Needed because all_of is true for an empty list, which would make a port without listeners
    // count as served.
    if (inodes.empty())
        return false;
    std::vector<std::string> own;
    std::error_code ec;
    for (fs::directory_iterator it(fs::path("/proc") / std::to_string(pid) / "fd", ec), end; !ec && it != end;
         it.increment(ec)) {
        std::error_code link_ec;
        auto target = fs::read_symlink(it->path(), link_ec).string();
        // The link reads "socket:[12345]". Eight characters stand before the number, and taking
        // nine off the length also drops the closing bracket.
        if (!link_ec && target.starts_with("socket:[") && target.ends_with("]"))
            own.push_back(target.substr(8, target.size() - 9));
    }
    return std::all_of(inodes.begin(), inodes.end(),
                       [&](const std::string& inode) { return std::find(own.begin(), own.end(), inode) != own.end(); });
}

// The time left is worked out again on each round, so interrupted waits do not extend the
// deadline. True may also mean an error or hang-up on the descriptor, which the caller's next
// socket call reports.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, static_cast<int>(left));
        if (n > 0)
            return true;
        if (n < 0 && errno != EINTR)
            return false;
    }
}

// A connection to 127.0.0.1:port made within `limit`; a non-blocking socket.
sys::UniqueFd connect_loopback(std::uint16_t port, std::chrono::milliseconds limit) {
    sys::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd)
        return {};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
        return fd;
    if (errno != EINPROGRESS || !wait_ready(fd.get(), POLLOUT, Clock::now() + limit))
        return {};
    // Writable only means that the attempt has ended. SO_ERROR tells whether it succeeded or was
    // refused.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)
        return {};
    return fd;
}

bool send_all(int fd, std::string_view bytes, Clock::time_point deadline) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE would by
        // default end the whole application. A send may take only part of the bytes, so the loop
        // goes on with the rest.
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_ready(fd, POLLOUT, deadline))
                return false;
        } else {
            return false;
        }
    }
    return true;
}

// Everything the peer sends until it closes the connection.
std::optional<std::string> read_to_close(int fd, Clock::time_point deadline) {
    std::string out;
    char buf[16384];
    while (true) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
            return out;
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!wait_ready(fd, POLLIN, deadline))
                return std::nullopt;
        } else {
            return std::nullopt;
        }
    }
}

void append_pid(const fs::path& file, pid_t pid) {
    if (auto fd = open_own_file(file, O_WRONLY | O_APPEND | O_CREAT))
        (void)sys::write_all(fd->get(), std::to_string(pid) + "\n");
}

// The process's command name as the kernel keeps it; empty when it is gone.
std::string command_name(std::uint32_t pid) {
    auto text = read_file(fs::path("/proc") / std::to_string(pid) / "comm");
    return text ? text::trim_lossy(text::lossy_utf8(*text)) : std::string();
}

// Refuses numbers that do not fit 32 bits, which the cast would otherwise cut down to some other
// pid.
std::optional<std::uint32_t> read_pid(std::string_view line) {
    auto value = parse_unsigned(text::trim_lossy(line), 10);
    if (!value || *value > 0xFFFFFFFFULL)
        return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

}  // namespace

Servers::Servers(fs::path data_dir, Timing timing)
    : m_data(std::move(data_dir)), m_models(models_dir(m_data)), m_timing(timing) {}

Servers::~Servers() {
    stop_all();
}

void Servers::start_all(const std::atomic<bool>& stop) {
    for (const auto& role : {tiny_model, base_model}) {
        start_one(role.file, m_models / role.file, role.language, role.audio_context);
    }
    std::error_code ec;
    // The large model is optional and is started only when its file is there.
    if (fs::exists(m_models / large_model.file, ec))
        start_one(large_model.file, m_models / large_model.file, large_model.language, large_model.audio_context);
    // The flag is read once, after the starts, so a stop request that arrives while models load
    // takes effect here and ends what was started.
    if (stop.load())
        stop_all();
}

// Gives up quietly when something is missing, and transcribe then uses the command line program.
// The server is recorded only once it answers on its port, so port_for does not name one that is
// still loading.
void Servers::start_one(std::string_view model_file, const fs::path& model_path, std::string_view language,
                        unsigned audio_context) {
    if (port_for(model_file))
        return;
    // Must come before append_pid: it ends the servers named in the pid file and deletes the file,
    // so run later it would find the new child there.
    reap_leftovers();
    auto cli = find_engine(m_models);
    if (!cli)
        return;
    fs::path program = cli->parent_path() / "whisper-server";
    std::error_code ec;
    if (!fs::is_regular_file(program, ec))
        return;
    auto port = free_port();
    if (!port)
        return;
    procs::Command command{program.string(), server_args(model_path, *port, threads(), language, audio_context),
                           std::nullopt, program.parent_path()};
    auto started = procs::Child::start(command, {});
    if (!started)
        return;
    auto child = std::move(*started);
    // Written before the wait, so the pid is on record even if the application dies while the
    // model loads.
    append_pid(pid_file(), child->pid());

    auto begin = Clock::now();
    while (Clock::now() - begin < m_timing.start_wait) {
        // A connection proves only that somebody listens on the port. serves_port then makes sure
        // that it is this child.
        if (connect_loopback(*port, m_timing.connect_try) && serves_port(child->pid(), *port)) {
            double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
            append_log(fmt::format("voice: {} loaded in {:.1f} s", model_file, seconds));
            std::lock_guard lock(m_mutex);
            m_running.push_back({std::string(model_file), *port, std::move(child)});
            return;
        }
        // A child that has ended will not start listening, so the rest of the wait is skipped.
        if (child->has_exited())
            break;
        std::this_thread::sleep_for(m_timing.start_poll);
    }
    // Reached when the child ended early and when time ran out. The wait collects its exit status,
    // so that no zombie process remains.
    child->kill_tree();
    child->wait();
    append_log(fmt::format("voice: {} server didn't start", model_file));
}

void Servers::stop_all() {
    std::vector<Running> ending;
    {
        std::lock_guard lock(m_mutex);
        // Takes the list out under the lock and ends the servers after releasing it, so port_for
        // and transcribe are not held up. From here on they find no server.
        ending.swap(m_running);
    }
    for (auto& server : ending) {
        server.child->kill_tree();
        server.child->wait();
    }
    std::error_code ec;
    // Removed only after the children have been waited for, so a run cut short in between still
    // leaves their pids on record.
    fs::remove(pid_file(), ec);
}

std::optional<std::uint16_t> Servers::port_for(std::string_view model_file) const {
    auto server = running_for(model_file);
    return server ? std::optional<std::uint16_t>(server->port) : std::nullopt;
}

// Returns a copy, because an entry in the list may be gone as soon as the lock is released.
std::optional<Servers::Running> Servers::running_for(std::string_view model_file) const {
    std::lock_guard lock(m_mutex);
    for (const auto& server : m_running)
        if (server.model_file == model_file)
            return server;
    return std::nullopt;
}

void Servers::reap_leftovers() {
    // Runs once per Servers object; later starts skip it and leave the pids of their sibling
    // servers alone.
    std::call_once(m_reaped, [this] {
        auto text = read_file(pid_file());
        if (!text)
            return;
        std::string_view rest = *text;
        while (!rest.empty()) {
            auto end = rest.find('\n');
            auto line = rest.substr(0, end);
            // A last line without a newline is still used, and the empty rest then ends the loop.
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            auto pid = read_pid(line);
            // To kill(2), pid 0 means the caller's own process group, so it must not be passed on.
            if (!pid || *pid == 0)
                continue;
            // The kernel's name of the process: a pid reused by another program is left alone.
            std::string name = command_name(*pid);
            // "whisper-server" has 14 characters and the kernel keeps up to 15 of a command name,
            // so the full name can be compared.
            if (name.size() >= 14 && name.ends_with("whisper-server")) {
                procs::kill_tree(static_cast<pid_t>(*pid));
                append_log("voice: ended a speech server left by an earlier run");
            }
        }
        std::error_code ec;
        fs::remove(pid_file(), ec);
    });
}

// The two layers of the answer mean different things. An empty outer optional says that the server
// could not be asked, and transcribe goes on to the command line program. An empty inner one says
// that it answered and heard nothing, which is final. std::in_place keeps them apart, as a plain
// nullopt would empty the outer layer.
std::optional<std::optional<std::string>> Servers::ask_server(std::uint16_t port, std::string_view wav,
                                                              std::string_view language,
                                                              std::optional<std::string_view> prompt) const {
    // Connecting, sending and reading have a time limit each, so one request can take as long as
    // the three together.
    auto fd = connect_loopback(port, m_timing.request_connect);
    if (!fd)
        return std::nullopt;
    if (!send_all(fd.get(), request_bytes(port, wav, language, prompt), Clock::now() + m_timing.request_write))
        return std::nullopt;
    auto raw = read_to_close(fd.get(), Clock::now() + m_timing.request_read);
    if (!raw)
        return std::nullopt;
    auto body = parse_reply(*raw);
    if (!body)
        return std::nullopt;
    // An empty answer is the server's word: nothing was said, and the fallback would not know better.
    if (body->empty())
        return std::optional<std::optional<std::string>>(std::in_place, std::nullopt);
    return std::optional<std::optional<std::string>>(std::in_place, std::move(*body));
}

std::optional<std::string> Servers::run_cli(std::span<const float> samples, const fs::path& model, std::string_view wav,
                                            std::string_view language, std::optional<std::string_view> prompt) {
    auto cli = find_engine(m_models);
    if (!cli)
        return std::nullopt;
    // The process id and a counter make the name unique, so transcriptions at the same time do not
    // overwrite each other's sound.
    fs::path file =
        m_models / "tmp" / fmt::format("u{}-{}.wav", ::getpid(), m_wav_counter.fetch_add(1, std::memory_order_relaxed));
    {
        // The inner block closes the file before the program is started to read it.
        auto fd = open_own_file(file, O_WRONLY | O_CREAT | O_TRUNC);
        if (!fd || !sys::write_all(fd->get(), wav))
            return std::nullopt;
    }
    procs::Command command{cli->string(),
                           cli_args(model, file, language, threads(), prompt, cli_audio_context(samples.size())),
                           std::nullopt, cli->parent_path()};
    auto result = procs::run_with_timeout(command, m_timing.cli_limit, cli_output_cap);
    std::error_code ec;
    // Done before the result is looked at, so the recording is also deleted after a time-out.
    fs::remove(file, ec);
    auto* finished = std::get_if<procs::Finished>(&result);
    if (!finished)
        return std::nullopt;
    std::string text = text::trim_lossy(text::lossy_utf8(finished->out));
    // No text counts as no answer, so callers need not tell an empty string from nothing.
    if (text.empty())
        return std::nullopt;
    return text;
}

std::optional<std::string> Servers::transcribe(std::span<const float> samples, std::string_view model_file,
                                               std::string_view language, std::optional<std::string_view> prompt) {
    // Without the command line program nothing is transcribed, even if a server is running.
    if (!find_engine(m_models))
        return std::nullopt;
    (void)ensure_private_dir(m_models / "tmp");
    // Both ways get the same normalised sound. run_cli takes the samples as well, but only for
    // their count, from which the audio context is worked out.
    std::string wav = wav_bytes(peak_normalised(samples));
    // A server that died leaves its port free for anyone: only its own listener is asked.
    if (auto server = running_for(model_file); server && serves_port(server->child->pid(), server->port))
        if (auto answer = ask_server(server->port, wav, language, prompt))
            return *answer;
    // Reached when no server is recorded for the model, when the port is no longer the child's
    // own, or when the request failed.
    return run_cli(samples, m_models / model_file, wav, language, prompt);
}

}  // namespace pimu::voice::server
