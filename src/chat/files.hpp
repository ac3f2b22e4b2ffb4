// Files dropped on the island: the recent drops the island window reports, and `ingest_file`, which
// copies one of them into the inbox folder for a question about it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pages/commands.hpp"

namespace pimu::files {

struct Timing {
    std::chrono::seconds drop_lifetime{120};      // a drop can be taken in while younger than this
    std::size_t max_drops = 64;                   // recent drops kept
    std::chrono::seconds inbox_max_age{604'800};  // copies older than this are removed
};

struct DroppedFile {
    std::string path;  // as UTF-8, invalid bytes replaced
    std::chrono::steady_clock::time_point when;
};

// The recent drops, oldest first. Every operation first forgets drops that are too old.
class DropList {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    explicit DropList(Clock clock = &std::chrono::steady_clock::now, Timing timing = {});

    // The island window's drop: every path (raw bytes, folders too), in the event's order.
    void record(const std::vector<std::string>& raw_paths);
    // Takes out the first drop whose path equals `path` byte for byte; false when there is none.
    [[nodiscard]] bool take(std::string_view path);
    [[nodiscard]] std::vector<std::string> paths();

private:
    void forget_old(std::chrono::steady_clock::time_point now);
    std::mutex m_mutex;
    Clock m_clock;
    Timing m_timing;
    std::vector<DroppedFile> m_drops;
};

// The application's list, which its island window feeds: a managed state, registered on first use.
[[nodiscard]] std::shared_ptr<DropList> dropped_files(const App& app);
// What the desktop shell calls on every drop on the island window (on the main thread), with the
// dropped paths as file-system bytes. Drops on other windows are never recorded.
void record_drop(const App& app, const std::vector<std::string>& raw_paths);

// The data folder's "inbox"; nothing is created here.
[[nodiscard]] std::filesystem::path inbox_dir();

// The largest file a drop takes in, by the size it reads as: a copy lies in the data folder, and
// what reads it (a model's request, Claude Code) may read it whole.
inline constexpr std::uint64_t max_drop_bytes = 256ull * 1024 * 1024;

struct Ingested {
    std::string name;  // the dropped file's own name
    std::string path;  // where its copy lies in the inbox
    std::uint64_t size = 0;
};

// Takes a recorded drop in: copies it into the inbox (holes stay holes) and cleans copies older
// than a week. A file larger than max_drop_bytes is refused.
[[nodiscard]] std::expected<Ingested, std::string> ingest(std::string_view path, DropList& drops,
                                                          std::chrono::system_clock::time_point now,
                                                          const Timing& timing = {});

// The command: `path` → {name, path, size}.
commands::Result ingest_file(commands::Call& call);

}  // namespace pimu::files
