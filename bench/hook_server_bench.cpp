// The hook socket under load.
//
// BM_HookEvents: concurrent clients each connect, write one PostToolUse line and wait for the
// close; counted when the server has handed the call to the island as "hook" (with the log line,
// the session registry and the recap accounting on the way, as in the application).
//
// BM_WaitingRequests: 1,000 permission requests from a separate client process wait at once; the
// "island" acknowledges each as it is shown, then decides all of them; every client checks it got
// its own answer. The server's resident memory is read while all of them wait.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "core/app_handle.hpp"
#include "core/hook_paths.hpp"
#include "core/runtime.hpp"
#include "island/pipe.hpp"
#include "island/recap.hpp"
#include "platform/shell.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using pimu::pipe::Json;

// The island's end of the events: counts "hook" and hands each payload to a callback.
class IslandShell final : public pimu::platform::Shell {
public:
    // Raised after on_hook has returned. The release pairs with the load in the waiting loops:
    // whoever sees the full count also sees what those callbacks wrote.
    std::atomic<std::uint64_t> hooks{0};
    // Read by deliver_to without a lock, so it has to be assigned before the first client sends
    // anything.
    std::function<void(std::string_view payload)> on_hook;

    void set_invoke_handler(pimu::platform::InvokeHandler) override {}
    void deliver_to(std::string_view, std::string_view event, std::string payload) override {
        if (event != "hook")
            return;
        if (on_hook)
            on_hook(payload);
        hooks.fetch_add(1, std::memory_order_release);
    }
    void deliver_all(std::string_view, std::string) override {}
    // There is no main loop here: the function runs at once on the calling thread.
    void post_main(std::function<void()> fn) override { fn(); }
    bool is_main_thread() const override { return false; }
    void run() override {}
    void quit() override {}
    bool has_window(const std::string&) const override { return true; }
    std::expected<void, std::string> create_window(const pimu::platform::WindowSpec&) override { return {}; }
};

// Gives the run an empty HOME of its own, so it neither reads nor changes the user's data. It has
// to exist before anything looks up a path under HOME.
struct TempHome {
    std::string path;
    TempHome() {
        // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the
        // X's.
        char tmpl[] = "/tmp/pimu-bench-XXXXXX";
        path = ::mkdtemp(tmpl);
        ::setenv("HOME", path.c_str(), 1);
        ::unsetenv("XDG_DATA_HOME");
    }
    ~TempHome() { std::system(("rm -rf '" + path + "'").c_str()); }
};

// Each waiting request holds a descriptor at both ends, and a soft limit of 1,024 would be nearly
// used up by 1,000 of them.
void raise_open_files() {
    rlimit r{};
    ::getrlimit(RLIMIT_NOFILE, &r);
    // A process may raise its soft limit up to the hard one without privileges: a hard limit of
    // 4,096 gives 4,096, one of 1,048,576 gives 65,536.
    r.rlim_cur = std::min<rlim_t>(r.rlim_max, 65'536);
    ::setrlimit(RLIMIT_NOFILE, &r);
}

// Returns a connected descriptor that the caller closes, or -1 on an error that waiting cannot
// cure. It retries without a limit while the backlog is full (EAGAIN), nobody listens yet
// (ECONNREFUSED) or the socket file is absent (ENOENT).
int connect_to(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most one byte less than the array, which was zeroed above, so the path stays
    // terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    while (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EAGAIN && errno != ECONNREFUSED && errno != ENOENT) {
            ::close(fd);
            return -1;
        }
        std::this_thread::sleep_for(1ms);
    }
    return fd;
}

// Blocks until the peer closes. An error ends the loop the same way, and the caller gets whatever
// had arrived.
std::string read_to_end(int fd) {
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0)
        out.append(buf, static_cast<std::size_t>(n));
    return out;
}

// With CLOCK_THREAD_CPUTIME_ID it measures the calling thread, so it must be called on the thread
// in question.
double cpu_seconds(clockid_t clock) {
    timespec ts{};
    ::clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// `field` includes its colon, as in "VmRSS:". The number is read one character after it, past the
// tab. The result is -1 when the field is not found.
long status_kib(const char* field) {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    char line[256];
    long value = -1;
    while (f && std::fgets(line, sizeof line, f))
        if (std::strncmp(line, field, std::strlen(field)) == 0)
            value = std::atol(line + std::strlen(field) + 1);
    if (f)
        std::fclose(f);
    return value;
}

// Member order matters: home comes first so that HOME is set before the store and the socket look
// for their paths, and it is destroyed last, after the runtime and app that use the directory. app
// is built from shell and rt and so follows them.
struct Application {
    TempHome home;
    IslandShell shell;
    pimu::runtime::Runtime rt;
    pimu::App app;

    explicit Application(std::size_t io_threads) : rt(io_threads, 2), app(shell, rt, std::make_shared<pimu::States>()) {
        app.states().manage(pimu::recap::Store::load(pimu::data_dir(), pimu::recap::system_now()));
        pimu::pipe::start(app);
        // The socket file appears at bind, before the server listens. The connection opened and
        // closed after this loop retries while refused, so the constructor returns only once
        // connecting works.
        while (::access(pimu::hook_paths::socket_path().c_str(), F_OK) != 0)
            std::this_thread::sleep_for(1ms);
        ::close(connect_to(pimu::hook_paths::socket_path()));
    }
};

// The first argument is the number of I/O threads, the second the number of clients. With {4, 32}
// one iteration is 32 × 2,500 = 80,000 calls, each on a connection of its own.
void BM_HookEvents(benchmark::State& state) {
    const auto io_threads = static_cast<std::size_t>(state.range(0));
    const int clients = static_cast<int>(state.range(1));
    constexpr int calls_per_client = 2'500;
    Application a(io_threads);
    const std::string path = pimu::hook_paths::socket_path();

    std::vector<std::string> lines;
    // Eight session ids at most: 8 clients have one each, while 32 clients share them four to an
    // id.
    for (int i = 0; i < clients; ++i)
        lines.push_back(Json{{"session_id", "bench-" + std::to_string(i % 8)},
                             {"hook_event_name", "PostToolUse"},
                             {"cwd", "/home/me/projects/pimu"},
                             {"tool_name", "Edit"},
                             {"tool_input",
                              {{"file_path", "/home/me/projects/pimu/src/main.cpp"},
                               {"old_string", "int a = 1;\nint b = 2;\n"},
                               {"new_string", "int a = 1;\nint b = 3;\nint c = 4;\n"}}}}
                            .dump() +
                        "\n");
    double process_cpu = 0, client_cpu = 0;
    std::mutex cpu_mutex;
    for (auto _ : state) {
        // The counter runs on across iterations, so the target is set relative to its value here.
        const auto before = a.shell.hooks.load();
        const double cpu_start = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
        std::vector<std::thread> threads;
        for (int c = 0; c < clients; ++c)
            threads.emplace_back([&, c] {
                for (int i = 0; i < calls_per_client; ++i) {
                    // After sending, the client shuts down its writing side and then reads until
                    // the server closes, so each client has one call open at a time.
                    int fd = connect_to(path);
                    (void)::send(fd, lines[static_cast<std::size_t>(c)].data(),
                                 lines[static_cast<std::size_t>(c)].size(), MSG_NOSIGNAL);
                    ::shutdown(fd, SHUT_WR);
                    read_to_end(fd);
                    ::close(fd);
                }
                std::lock_guard lock(cpu_mutex);
                // A thread's CPU clock starts at zero with the thread, so one reading at its end
                // is its whole cost. The mutex guards the shared sum.
                client_cpu += cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
            });
        for (auto& t : threads)
            t.join();
        // Joined clients show only that their connections ended. The wait for the count makes sure
        // each call has reached the island before the CPU time is read.
        const auto want = before + static_cast<std::uint64_t>(clients) * calls_per_client;
        while (a.shell.hooks.load(std::memory_order_acquire) < want)
            std::this_thread::sleep_for(100us);
        process_cpu += cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu_start;
    }
    // For example, 10 s of process CPU with 4 s in the clients over 80,000 calls gives 75 us a
    // call for the server and 50 us for the clients.
    const double calls = static_cast<double>(state.iterations()) * clients * calls_per_client;
    state.SetItemsProcessed(static_cast<std::int64_t>(calls));
    // CPU time of the whole process less the client threads': what the server spent per call.
    state.counters["server_cpu_us_per_call"] = (process_cpu - client_cpu) / calls * 1e6;
    state.counters["client_cpu_us_per_call"] = client_cpu / calls * 1e6;
}

// Both processes derive the answer from the request's number: request 7 gets words[7 % 5],
// "edits". Neighbouring requests expect different words, so an answer sent to the wrong neighbour
// is noticed.
constexpr const char* words[] = {"allow", "always", "edits", "plan", "deny"};

// The client process: opens `count` requests, then checks every answer.
int waiting_client(const std::string& path, int count) {
    raise_open_files();
    std::vector<int> fds;
    // Every request is sent before any answer is read; reading inside this loop would block on the
    // first request, since decisions start only once all are shown.
    for (int n = 0; n < count; ++n) {
        int fd = connect_to(path);
        if (fd < 0)
            return 2;
        // The number travels in tool_input, which is how the island side ties the request id it is
        // given to this client's request.
        std::string line =
            Json{{"hook_event_name", "PermissionRequest"}, {"session_id", "waiting"}, {"tool_input", {{"n", n}}}}
                .dump() +
            "\n";
        (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
        fds.push_back(fd);
    }
    int right = 0;
    for (int n = 0; n < count; ++n) {
        std::string got = read_to_end(fds[static_cast<std::size_t>(n)]);
        ::close(fds[static_cast<std::size_t>(n)]);
        // Counts only an exact match, the word and one newline; a connection closed without an
        // answer counts as wrong.
        right += got == std::string(words[n % 5]) + "\n";
    }
    // stdout is the pipe to the benchmark, which reads this number as answered_right. If the
    // client gave up earlier, nothing is printed and the figure becomes 0.
    std::printf("%d\n", right);
    return 0;
}

void BM_WaitingRequests(benchmark::State& state) {
    constexpr int count = 1'000;
    raise_open_files();
    for (auto _ : state) {
        Application a(2);
        const std::string path = pimu::hook_paths::socket_path();
        // Taken with the server up but before the client starts, as the base for rss_waiting.
        const long rss_idle = status_kib("VmRSS:");

        // The island: acknowledges every request as it is shown, remembering which is which.
        std::mutex mutex;
        // From a request's number to its id. The callback fills it on the server's threads while
        // this thread reads it, hence the mutex.
        std::map<int, std::string> ids;
        a.shell.on_hook = [&](std::string_view payload) {
            auto call = Json::parse(payload);
            std::string id = call["request_id"];
            (void)pimu::pipe::approval_ack(a.app, id);
            std::lock_guard lock(mutex);
            ids[call["tool_input"]["n"].get<int>()] = id;
        };

        int out[2];
        // Both ends close on exec, so the client keeps just the copy that dup2 puts on its stdout;
        // dup2 does not carry the flag over.
        if (::pipe2(out, O_CLOEXEC) != 0)
            return state.SkipWithError("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        // Runs this same binary again in client mode. In a process of its own, the client's memory
        // and descriptors stay out of the server's figures.
        std::string self = "/proc/self/exe", mode = "--waiting-client", n = std::to_string(count);
        char* argv[] = {self.data(), mode.data(), const_cast<char*>(path.c_str()), n.data(), nullptr};
        pid_t pid = 0;
        ::posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);

        auto t0 = std::chrono::steady_clock::now();
        // The count rises after the callback returns, so at 1,000 every id is in the map and
        // ids.at below finds it.
        while (a.shell.hooks.load() < count)
            std::this_thread::sleep_for(1ms);
        const auto shown = std::chrono::steady_clock::now() - t0;
        const long rss_waiting = status_kib("VmRSS:");
        // Read before the first decision, while the requests are still waiting.
        const auto pending = a.app.state<pimu::pipe::Pending>()->size();

        for (int i = 0; i < count; ++i) {
            std::string id;
            {
                // Held for the lookup alone, not while the decision is carried out.
                std::lock_guard lock(mutex);
                id = ids.at(i);
            }
            (void)pimu::pipe::approval_decision(a.app, id, words[i % 5]);
        }
        // Each decision is saved to recap.json (with fsync) before it is answered.
        const auto decided = std::chrono::steady_clock::now() - t0 - shown;
        std::string verdict;
        char buf[64];
        ssize_t got;
        // Ends when the client exits: the parent has closed its own copy of the writing end,
        // without which this read would never see the end.
        while ((got = ::read(out[0], buf, sizeof buf)) > 0)
            verdict.append(buf, static_cast<std::size_t>(got));
        ::close(out[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);

        using ms = std::chrono::duration<double, std::milli>;
        state.counters["all_shown_ms"] = ms(shown).count();
        state.counters["all_decided_ms"] = ms(decided).count();
        state.counters["waiting"] = static_cast<double>(pending);
        state.counters["answered_right"] = std::atof(verdict.c_str());
        state.counters["rss_idle_MB"] = static_cast<double>(rss_idle) / 1024.0;
        state.counters["rss_waiting_MB"] = static_cast<double>(rss_waiting) / 1024.0;
        state.counters["peak_rss_MB"] = static_cast<double>(status_kib("VmHWM:")) / 1024.0;
    }
}
// Registered first, so its peak memory is not the throughput run's.
BENCHMARK(BM_WaitingRequests)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HookEvents)->Args({2, 8})->Args({4, 8})->Args({4, 32})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // Checked before the benchmark library sees the arguments, so that the spawned copy acts as
    // the client and does not run the benchmarks itself.
    if (argc == 4 && std::strcmp(argv[1], "--waiting-client") == 0)
        return waiting_client(argv[2], std::atoi(argv[3]));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
