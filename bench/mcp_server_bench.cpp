// The agent's MCP server on loopback, as a client meets it: one connection per request, as the
// server closes each after its answer.
//
// BM_Ping, BM_ToolsList: one client, request after request; each request's round trip (connect,
// write, read to the close) is timed, and the median and 99th percentile are reported.
// BM_ConcurrentToolCalls: 16 clients at once, each calling the level-0 tool "recall" through the
// real executor (settings read, step lines to the island, the memory file read) over and over.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "agent/approvals.hpp"
#include "agent/executor.hpp"
#include "agent/server.hpp"
#include "chat/chat_tools.hpp"
#include "core/app_handle.hpp"
#include "core/runtime.hpp"
#include "platform/headless/shell.hpp"

namespace {

namespace server = pimu::agent::server;

// An application with its executor and MCP server, in a temporary HOME.
struct BenchApp {
    std::filesystem::path home;
    pimu::platform::headless::Shell shell;
    pimu::runtime::Runtime runtime;
    pimu::App app{shell, runtime, std::make_shared<pimu::States>()};
    server::Record record;

    BenchApp() {
        char dir[] = "/tmp/pimu-mcp-bench-XXXXXX";
        home = ::mkdtemp(dir);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
        shell.add_window("island");
        shell.run_in_background();
        pimu::agent::ExecutorSetup setup;
        setup.runner = pimu::chat::tool_runner({});
        app.states().manage(std::make_shared<pimu::agent::ExecutorSetup>(std::move(setup)));
        app.states().manage(std::make_shared<pimu::agent::Approvals>());
        app.states().manage(std::make_shared<server::Server>());
        pimu::mark_ready(app.states());
        (void)server::write_mcp_config(app);
        record = *app.state<server::Server>()->record();
    }
    ~BenchApp() {
        app.states().clear();
        runtime.shutdown();
        shell.quit();
        std::filesystem::remove_all(home);
    }
};

// One request on a new connection; the answer's bytes.
std::string round_trip(std::uint16_t port, const std::string& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    std::string out;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        ::shutdown(fd, SHUT_WR);
        char buf[16384];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
            out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

std::string post(const server::Record& r, const std::string& body) {
    return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + r.token +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

void timed_requests(benchmark::State& state, const std::string& body) {
    BenchApp bench;
    const std::string request = post(bench.record, body);
    std::vector<double> micros;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto answer = round_trip(bench.record.port, request);
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        if (!answer.starts_with("HTTP/1.1 200 OK")) {
            state.SkipWithError("no 200 answer");
            return;
        }
        benchmark::DoNotOptimize(answer);
    }
    std::sort(micros.begin(), micros.end());
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}

void BM_Ping(benchmark::State& state) {
    timed_requests(state, R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
}
BENCHMARK(BM_Ping)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_ToolsList(benchmark::State& state) {
    timed_requests(state, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
}
BENCHMARK(BM_ToolsList)->Iterations(1000)->Unit(benchmark::kMicrosecond);

void BM_ConcurrentToolCalls(benchmark::State& state) {
    BenchApp bench;
    const std::string request =
        post(bench.record, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"recall"}})");
    constexpr int clients = 16;
    constexpr int calls_each = 20;
    std::atomic<int> failures{0};
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (int c = 0; c < clients; ++c)
            threads.emplace_back([&] {
                for (int i = 0; i < calls_each; ++i)
                    if (round_trip(bench.record.port, request).find(R"("isError":false)") == std::string::npos)
                        ++failures;
            });
        for (auto& t : threads)
            t.join();
    }
    if (failures > 0)
        state.SkipWithError("a tool call failed");
    state.SetItemsProcessed(state.iterations() * clients * calls_each);
}
BENCHMARK(BM_ConcurrentToolCalls)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
