// Cost of one command call through the table: find the row, decode the arguments, run the body and
// answer. Three paths: a main-thread command called on the main thread (as the desktop shell calls
// it), the same called from another thread (posted to the main loop), and a task command (handed to
// the blocking pool and answered from there).
#include <benchmark/benchmark.h>

#include <future>
#include <memory>

#include "core/app_handle.hpp"
#include "core/runtime.hpp"
#include "pages/commands.hpp"
#include "platform/headless/shell.hpp"

namespace commands = pimu::commands;
using pimu::platform::Reply;

namespace {

// The desktop shell as seen from its own main thread: every call arrives on it.
class OnMainShell final : public pimu::platform::Shell {
public:
    void set_invoke_handler(pimu::platform::InvokeHandler) override {}
    void deliver_to(std::string_view, std::string_view, std::string) override {}
    void deliver_all(std::string_view, std::string) override {}
    void post_main(std::function<void()> fn) override { fn(); }
    [[nodiscard]] bool is_main_thread() const override { return true; }
    void run() override {}
    void quit() override {}
    [[nodiscard]] bool has_window(const std::string&) const override { return false; }
    std::expected<void, std::string> create_window(const pimu::platform::WindowSpec&) override { return {}; }
};

struct SharedState {};

commands::Result null_body(commands::Call& call) {
    benchmark::DoNotOptimize(call.has(call.row().args.empty() ? "" : call.row().args.front().key));
    return commands::Output::null();
}

void BM_MainCommandOnMainThread(benchmark::State& state, const char* command, const char* args) {
    OnMainShell shell;
    pimu::runtime::Runtime runtime(1, 1);
    pimu::App app(shell, runtime, std::make_shared<pimu::States>());
    commands::register_state<SharedState>(app.states(), "shared");
    app.states().manage(std::make_shared<SharedState>());
    auto handler = commands::invoke_handler(app);
    commands::registry(app.states())->set_body("set_island_rect", null_body);
    std::size_t answered = 0;
    for (auto _ : state) {
        handler("island", command, args, [&](Reply r) {
            answered += r.kind == Reply::Kind::Json;
            benchmark::DoNotOptimize(r);
        });
    }
    if (answered != static_cast<std::size_t>(state.iterations()))
        state.SkipWithError("a call was not answered with JSON");
    runtime.shutdown();
}
BENCHMARK_CAPTURE(BM_MainCommandOnMainThread, set_paused, "set_paused", R"({"paused":false})");
BENCHMARK_CAPTURE(BM_MainCommandOnMainThread, set_island_rect, "set_island_rect",
                  R"({"x":10,"y":0,"width":240.5,"height":36,"radius":18})");

void BM_MainCommandFromAnotherThread(benchmark::State& state) {
    pimu::platform::headless::Shell shell;
    pimu::runtime::Runtime runtime(1, 1);
    pimu::App app(shell, runtime, std::make_shared<pimu::States>());
    shell.set_invoke_handler(commands::invoke_handler(app));
    shell.run_in_background();
    for (auto _ : state) {
        auto reply = shell.invoke("island", "set_paused", R"({"paused":false})").get();
        benchmark::DoNotOptimize(reply);
    }
    runtime.shutdown();
    shell.quit();
}
BENCHMARK(BM_MainCommandFromAnotherThread)->UseRealTime();

void BM_TaskCommand(benchmark::State& state) {
    OnMainShell shell;
    pimu::runtime::Runtime runtime(1, 2);
    pimu::App app(shell, runtime, std::make_shared<pimu::States>());
    auto handler = commands::invoke_handler(app);
    commands::registry(app.states())->set_body("secret_present", null_body);
    for (auto _ : state) {
        std::promise<Reply> done;
        handler("settings", "secret_present", R"({"key":"github-token"})",
                [&](Reply r) { done.set_value(std::move(r)); });
        auto reply = done.get_future().get();
        benchmark::DoNotOptimize(reply);
    }
    runtime.shutdown();
}
BENCHMARK(BM_TaskCommand)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
