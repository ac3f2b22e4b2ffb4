// Saved chats: every stored answer lists (and parses) every chat file to keep the 200 newest, so
// the listing with 200 files present is the cost each save carries. Measured for small chats and
// for long ones, and as a whole save (write the chat file, list, prune).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "chat/chat.hpp"

namespace chat = pimu::chat;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// A HOME of its own holding 200 chats of `turns` exchanges with answers of `answer_bytes`.
struct ChatsFolder {
    ChatsFolder(int turns, std::size_t answer_bytes) {
        char tmpl[] = "/tmp/pimu-bench-XXXXXX";
        home = ::mkdtemp(tmpl);
        ::setenv("HOME", home.c_str(), 1);
        ::unsetenv("XDG_DATA_HOME");
        fs::create_directories(chat::chats_dir());
        for (int i = 0; i < 200; ++i) {
            chat::SavedChat c;
            c.id = "1765421700-" + std::to_string(10000000 + i);
            c.title = "chat " + std::to_string(i);
            c.created = 1765421700;
            c.updated = 1765421700 + static_cast<std::uint64_t>(i);
            for (int t = 0; t < turns; ++t) {
                c.turns.push_back(Json{{"role", "user"}, {"content", "question number " + std::to_string(t)}});
                c.turns.push_back(Json{{"role", "assistant"}, {"content", std::string(answer_bytes, 'a')}});
            }
            std::ofstream(chat::chats_dir() / (c.id + ".json")) << chat::write_saved_chat(c);
        }
        // Listings trust what they learnt of a file only once it has not changed for a second.
        std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    }
    ~ChatsFolder() { fs::remove_all(home); }
    fs::path home;
};

// range(2): 1 = every file parsed (the first listing of a run), 0 = files unchanged since the last listing.
void BM_ListSavedChats(benchmark::State& state) {
    ChatsFolder folder(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)));
    const bool cold = state.range(2) != 0;
    (void)chat::list_saved_chats(chat::chats_dir());
    std::size_t bytes = 0;
    for (const auto& e : fs::directory_iterator(chat::chats_dir()))
        bytes += fs::file_size(e.path());
    for (auto _ : state) {
        if (cold)
            chat::clear_list_cache();
        auto listed = chat::list_saved_chats(chat::chats_dir());
        benchmark::DoNotOptimize(listed);
        if (listed.size() != 200)
            state.SkipWithError("not 200 chats");
    }
    state.counters["folder_MB"] = static_cast<double>(bytes) / 1e6;
}
// 200 chats of 5 exchanges with 400-byte answers (about 5 KB each), and of 20 exchanges with
// 10,000-byte answers (about 200 KB each).
BENCHMARK(BM_ListSavedChats)
    ->Args({5, 400, 1})
    ->Args({5, 400, 0})
    ->Args({20, 10'000, 1})
    ->Args({20, 10'000, 0})
    ->Unit(benchmark::kMillisecond);

void BM_SaveTurnWith200Chats(benchmark::State& state) {
    ChatsFolder folder(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)));
    chat::Chat c;
    (void)chat::list_saved_chats(chat::chats_dir());
    for (auto _ : state) {
        auto start = c.switch_provider("anthropic");
        chat::save_turn(c, start, Json{{"role", "user"}, {"content", "q"}},
                        Json{{"role", "assistant"}, {"content", "a"}}, "q", "a");
        state.PauseTiming();
        c.reset();  // one exchange per chat: each round writes a new file and prunes one
        state.ResumeTiming();
    }
}
BENCHMARK(BM_SaveTurnWith200Chats)->Args({5, 400})->Args({20, 10'000})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
