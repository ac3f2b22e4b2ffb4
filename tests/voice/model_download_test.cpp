// The model download against a loopback file server, with small model files of our own.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "support/fake_cli.hpp"
#include "support/http_server.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"
#include "voice/download.hpp"
#include "voice/model_files.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace pimu::voice {
namespace {

using test::model_bytes;
using test::sha256sum;

// Serves files by name, in pieces of 16 KiB with a short pause between them, so that a transfer
// lasts long enough for several progress reports.
struct FileServer {
    std::map<std::string, std::string> files;
    std::map<std::string, int> statuses;
    std::chrono::milliseconds pause{60};
    std::optional<std::size_t> cut;  // the connection closes after this many body bytes
    // The handler reads the members above through `this`, so the server is declared last: it is
    // built after them and destroyed before them. For the same reason a FileServer must stay at
    // one address.
    test::LoopbackServer server{[this](test::LoopbackServer::Connection& c) {
        std::string request = c.read_request();
        // The name is the last path component between the first two spaces: "GET
        // /files/ggml-base.bin HTTP/1.1" gives "ggml-base.bin".
        auto start = request.find(' ') + 1;
        std::string name = fs::path(request.substr(start, request.find(' ', start) - start)).filename();
        // A status set for a name wins over its body. The reason phrase sent is no standard one,
        // so the "Not Found" that the failure test expects has to come from the code 404, not from
        // the reply.
        if (statuses.contains(name)) {
            c.write("HTTP/1.1 " + std::to_string(statuses[name]) + " Whatever\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        // A name that is not in the map gets an empty body with status 200. The view points into
        // the map's string, so that entry must not change during a transfer.
        std::string_view body = files[name];
        c.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
        // The length header above already promised the full body, so the client sees the
        // connection end early: 50,000 bytes of 300,000 in the cut-off case.
        if (cut)
            body = body.substr(0, *cut);
        // The 300,000-byte file takes 19 pieces and the 120,000-byte one 8. At 60 ms after each,
        // both together last about 1.6 s.
        for (std::size_t at = 0; at < body.size(); at += 16384) {
            if (!c.write(body.substr(at, 16384)) || !c.pause(pause))
                return;
        }
    }};
};

class Download : public ::testing::Test {
protected:
    // `engine` and `models` are initialised from `home`, so it has to stay ahead of them.
    test::TempHome home;
    test::FakeCli engine{home, "whisper-cli", "whisper_cli.py"};
    fs::path models = home.data() / "voice";
    FileServer files;
    std::string tiny = model_bytes(300'000, 'a'), base = model_bytes(120'000, 'b');
    std::string tiny_sha, base_sha;
    std::vector<ModelFile> rows;
    // Guards `events` while reports come in. The tests read the list without the lock, after the
    // download has returned.
    std::mutex mutex;
    std::vector<std::pair<Clock::time_point, DownloadProgress>> events;
    std::atomic<bool> downloading{false};

    void SetUp() override {
        files.files = {{"ggml-tiny.en.bin", tiny}, {"ggml-base.bin", base}};
        test::write_text(home.path() / "sums/tiny", tiny);
        test::write_text(home.path() / "sums/base", base);
        tiny_sha = sha256sum(home.path() / "sums/tiny");
        base_sha = sha256sum(home.path() / "sums/base");
        // The third row has no size and is not part of total(); the first test checks that it is
        // not requested.
        rows = {{"ggml-tiny.en.bin", tiny_sha, tiny.size()},
                {"ggml-base.bin", base_sha, base.size()},
                {"ggml-large-v3-turbo-q5_0.bin", tiny_sha, std::nullopt}};
    }
    // The engine's share counts as well, and reports start above it: with these files the sum is
    // engine_allowance + 420,000.
    std::uint64_t total() const { return engine_allowance + tiny.size() + base.size(); }
    // Built anew from the current `rows` on each call, so a test changes them before it asks for a
    // plan. The callback holds `this`, so a plan must not outlive the fixture.
    DownloadPlan plan() {
        DownloadPlan p;
        p.models = models;
        p.base_url = files.server.url("/files/");
        p.rows = rows;
        p.total = total();
        p.emit = [this](const DownloadProgress& d) {
            std::lock_guard lock(mutex);
            events.emplace_back(Clock::now(), d);
        };
        return p;
    }
};

TEST_F(Download, FetchesChecksAndReportsProgress) {
    auto start = Clock::now();
    ASSERT_TRUE(download_models(plan(), downloading)) << "";
    // Measured around the whole call, so it can't be shorter than the time the reports span. The
    // division below rounds down: 1,620 ms would allow 6 reports besides the last.
    auto took = Clock::now() - start;
    EXPECT_FALSE(downloading);
    EXPECT_EQ(test::read_text(models / "ggml-tiny.en.bin"), tiny);
    EXPECT_EQ(test::read_text(models / "ggml-base.bin"), base);
    EXPECT_FALSE(fs::exists(models / "ggml-tiny.en.part"));
    EXPECT_FALSE(fs::exists(models / "ggml-large-v3-turbo-q5_0.bin")) << "the large model is not fetched";
    auto requests = files.server.requests();
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_TRUE(requests[0].starts_with("GET /files/ggml-tiny.en.bin HTTP/1.1\r\n"));
    EXPECT_TRUE(requests[1].starts_with("GET /files/ggml-base.bin HTTP/1.1\r\n"));

    ASSERT_GE(events.size(), 3U) << "a transfer of about a second reports several times";
    EXPECT_EQ(events.back().second.done, total());
    EXPECT_EQ(events.back().second.total, total());
    // Reports are at least 250 ms apart: never more of them than the transfer had such spans.
    EXPECT_LE(events.size() - 1, static_cast<std::size_t>(took / std::chrono::milliseconds(250)));
    std::uint64_t done = 0;
    // The last report is left out, because it alone may reach the total.
    for (std::size_t k = 0; k + 1 < events.size(); ++k) {
        const auto& progress = events[k].second;
        EXPECT_GT(progress.done, engine_allowance);
        EXPECT_GE(progress.done, done);
        EXPECT_LT(progress.done, total());
        EXPECT_EQ(progress.total, total());
        done = progress.done;
    }

    // Files that are there are neither fetched nor checked again.
    events.clear();
    ASSERT_TRUE(download_models(plan(), downloading));
    EXPECT_EQ(files.server.requests().size(), 2U);
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].second.done, total());
}

// However the pieces arrive, the whole is said once: when the last file is checked and in place.
TEST_F(Download, SaysTheWholeOnlyOnceTheLastFileIsChecked) {
    auto p = plan();
    // This includes the last piece of the last file, when all bytes have arrived but the file is
    // not yet in place; `done` must still be below the total then.
    p.timing.report_every = std::chrono::milliseconds(0);  // a report for every piece
    ASSERT_TRUE(download_models(p, downloading));
    ASSERT_GE(events.size(), 2U);
    for (std::size_t k = 0; k + 1 < events.size(); ++k)
        EXPECT_LT(events[k].second.done, total()) << "report " << k << " of " << events.size();
    EXPECT_EQ(events.back().second.done, total());
}

TEST_F(Download, FailuresEndTheCommandWithTheirText) {
    struct Case {
        const char* name;
        std::function<void(FileServer&)> arrange;
        // Empty means that any text will do, as long as there is some.
        std::string error;
        bool part_left;
    };
    // The size case sends 301,025 bytes, one more than the 1,024 of slack allow. The checksum case
    // flips one bit and keeps the length, so only the hash can tell.
    const Case cases[] = {
        {"not found", [](FileServer& f) { f.statuses["ggml-tiny.en.bin"] = 404; },
         "ggml-tiny.en.bin: HTTP 404 Not Found", false},
        {"server error", [](FileServer& f) { f.statuses["ggml-tiny.en.bin"] = 503; },
         "ggml-tiny.en.bin: HTTP 503 Service Unavailable", false},
        {"over the size by 1,025 bytes", [](FileServer& f) { f.files["ggml-tiny.en.bin"] += std::string(1025, 'x'); },
         "ggml-tiny.en.bin is bigger than expected.", false},
        {"checksum mismatch", [](FileServer& f) { f.files["ggml-tiny.en.bin"][1000] ^= 1; },
         "ggml-tiny.en.bin didn't match its checksum, so it was thrown away.", false},
        // The transport's own text; the part file stays for the next attempt to overwrite.
        {"cut off", [](FileServer& f) { f.cut = 50'000; }, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the right files, since the one before may have changed a body, a
        // status or the cut.
        files.files = {{"ggml-tiny.en.bin", tiny}, {"ggml-base.bin", base}};
        files.statuses.clear();
        files.cut.reset();
        c.arrange(files);
        auto result = download_models(plan(), downloading);
        ASSERT_FALSE(result);
        if (c.error.empty()) {
            EXPECT_FALSE(result.error().empty());
        } else {
            EXPECT_EQ(result.error(), c.error);
        }
        EXPECT_FALSE(downloading) << "cleared on every way out";
        EXPECT_FALSE(fs::exists(models / "ggml-tiny.en.bin"));
        // The cut-off case comes last because its part file stays on disk and could be mistaken
        // for one left by a later case.
        EXPECT_EQ(fs::exists(models / "ggml-tiny.en.part"), c.part_left);
        EXPECT_FALSE(fs::exists(models / "ggml-base.bin")) << "the command ended at the first failure";
    }
    // A retry with the right file fetches it again.
    files.files = {{"ggml-tiny.en.bin", tiny}, {"ggml-base.bin", base}};
    files.statuses.clear();
    files.cut.reset();
    EXPECT_TRUE(download_models(plan(), downloading));
    // The part file of the cut-off case was still there when this retry began; comparing the whole
    // content shows that no old bytes were kept in front.
    EXPECT_EQ(test::read_text(models / "ggml-tiny.en.bin"), tiny);
}

TEST_F(Download, ExactlyTheSlackIsAllowed) {
    std::string bigger = tiny + std::string(1024, 'y');
    test::write_text(home.path() / "sums/bigger", bigger);
    std::string sha = sha256sum(home.path() / "sums/bigger");
    // Only the hash follows the longer body. The row's size stays 300,000, so the file is exactly
    // 1,024 bytes over; the 1,025 case above marks the other side of the limit.
    rows[0].sha256 = sha;
    files.files["ggml-tiny.en.bin"] = bigger;
    EXPECT_TRUE(download_models(plan(), downloading));
    EXPECT_EQ(fs::file_size(models / "ggml-tiny.en.bin"), tiny.size() + 1024);
}

TEST_F(Download, WithoutTheEngineNothingIsFetched) {
    fs::remove(engine.program());
    auto result = download_models(plan(), downloading);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), engine_missing_error);
    // The engine is checked before the first request and the first report.
    EXPECT_TRUE(files.server.requests().empty());
    EXPECT_TRUE(events.empty());
}

TEST_F(Download, ASecondDownloadIsRefusedWhileOneRuns) {
    // The first transfer is slowed to a crawl, so it is surely still running.
    files.pause = std::chrono::milliseconds(100);
    // Optional, because a default std::expected<void, ...> already means success and would hide a
    // call that never finished. It is read after the join.
    std::optional<std::expected<void, std::string>> first;
    std::thread running([&] { first = download_models(plan(), downloading); });
    // The part file shows that the first call is past its checks and in its transfer, so the
    // second meets a set flag.
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(models / "ggml-tiny.en.part"); }));
    auto second = download_models(plan(), downloading);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "Already downloading.");
    // Both calls share one flag, and the refused one must not clear it on its way out.
    EXPECT_TRUE(downloading) << "the first goes on";
    // At 100 ms a piece the first file alone takes about 1.9 s, so the second file has not been
    // asked for yet.
    EXPECT_EQ(files.server.requests().size(), 1U);
    running.join();
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(*first);
    EXPECT_FALSE(downloading);
}

TEST(ModelTable, MatchesTheTotal) {
    EXPECT_EQ(engine_allowance + *MODELS[0].size + *MODELS[1].size, download_total);
    // Written out as a number, so a changed size or allowance has to be changed here too.
    EXPECT_EQ(download_total, 234'584'820U);
    // A SHA-256 is 32 bytes, which makes 64 hex digits.
    for (const auto& row : MODELS)
        EXPECT_EQ(row.sha256.size(), 64U) << row.file;
}

}  // namespace
}  // namespace pimu::voice
