// Speech output: answers spoken aloud in voice mode. A whole answer (`speak`) or a streamed one,
// piece by piece (`speak_append`), becomes sound through the cloud voice when it is usable, else
// the system voice; each rendered file's loudness envelope goes to the island just before it plays.
//
// One generation counter cancels everything at once: every speaking thread carries the generation
// it was started for and does nothing audible once the counter has moved on. A new answer, the
// user's stop, a wake word heard while speaking and the exit all move it (stop_speaking).
//
// Threads: one per speaking run, one per cloud prefetch, one per played file's delayed removal.
// Each holds the Speech alive. Four locks (queue, prefetch list, player slot, last spoken text),
// never two at once and never across a sleep or a child process. Every method may be called from
// any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "voice/speech_control.hpp"

namespace pimu::procs {
class Child;
}

namespace pimu::voice {

struct SpeechTiming {
    // How often the player is looked at: a whole answer, a streamed one.
    std::chrono::milliseconds single_poll = std::chrono::milliseconds(120);
    std::chrono::milliseconds queue_poll = std::chrono::milliseconds(80);
    // How often an idle queue is looked at while the answer is still arriving.
    std::chrono::milliseconds queue_wait = std::chrono::milliseconds(60);
    // The speaking flag stays up this long after the last sound, for the echo still in the room.
    std::chrono::milliseconds tail = std::chrono::milliseconds(250);
    // The longest wait for a prefetched cloud rendering before fetching it anew.
    std::chrono::milliseconds prefetch_wait = std::chrono::seconds(12);
    // A played file is deleted this long after its playback started.
    std::chrono::milliseconds file_keep = std::chrono::seconds(120);
    // The longest the system voice may take to render a piece, and how often it is looked at.
    std::chrono::milliseconds render_limit = std::chrono::seconds(60);
    std::chrono::milliseconds render_poll = std::chrono::milliseconds(20);
};

using PlayerStart = std::expected<std::shared_ptr<procs::Child>, std::string>;

// How text becomes sound. The program wires the cloud voice and the system voice in; every member
// must be set.
struct Voices {
    std::function<bool()> cloud_available;
    // WAV bytes, or nothing.
    std::function<std::optional<std::string>(const std::string& text)> fetch_cloud;
    // Starts rendering into the file (the child ends with status 0 on success); null when it
    // cannot start.
    std::function<std::shared_ptr<procs::Child>(const std::string& text, const std::filesystem::path& wav)>
        start_render;
    std::function<PlayerStart(const std::filesystem::path& wav)> play_file;
    // Speaks without a file; null when it cannot start.
    std::function<std::shared_ptr<procs::Child>(const std::string& text)> speak_direct;
};

// "voice-spoken" (null payload) and "voice-envelope" to the island.
using SpeechEmit = std::function<void(std::string_view event, const json::Json& payload)>;

class Speech : public SpeechControl, public std::enable_shared_from_this<Speech> {
public:
    // `tmp` is the folder the rendered files go to ("say<G>.wav" cloud, "mac<G>.wav" system).
    [[nodiscard]] static std::shared_ptr<Speech> make(Voices voices, std::filesystem::path tmp, SpeechEmit emit,
                                                      SpeechTiming timing = {});

    // Speaks one whole answer, replacing any speech in progress. An answer with nothing to say
    // ends its run at once with "voice-spoken".
    void speak(std::string_view text);
    // Adds one piece of a streamed answer; `last` marks its end (the piece may be empty). Starts a
    // run when none owns the queue for the current generation; never stops earlier speech.
    void speak_append(std::string_view text, bool last);

    void stop_speaking() override;
    [[nodiscard]] bool speaking() const override;
    [[nodiscard]] std::string last_spoken() const override;

    [[nodiscard]] std::uint64_t generation() const { return m_generation.load(std::memory_order_acquire); }
    // Waits until no speaking run is left, at most `limit`; true when none is.
    bool wait_idle(std::chrono::milliseconds limit);

private:
    Speech(Voices voices, std::filesystem::path tmp, SpeechEmit emit, SpeechTiming timing);

    struct Queue {
        std::deque<std::string> sentences;
        std::uint64_t generation = 0;
        bool last = false;
        bool active = false;
    };
    struct Prefetch {
        std::string text;
        std::uint64_t generation;
        std::shared_future<std::optional<std::string>> result;
    };

    [[nodiscard]] bool current(std::uint64_t g) const { return generation() == g; }
    void set_last_spoken(std::string text);
    // Runs `body` on a thread of its own that counts as a speaking run.
    void start_run(std::function<void(Speech&)> body);
    void speak_once(const std::string& text, std::uint64_t g);
    void speak_queue(std::uint64_t g);
    void prefetch_cloud(std::uint64_t g);
    // The playing child for the text, or null when nothing could start.
    std::shared_ptr<procs::Child> produce(const std::string& text, std::uint64_t g);
    std::shared_ptr<procs::Child> play(const std::filesystem::path& wav, std::string_view bytes);
    // Renders with the system voice within the render limit; a stop ends it as it ends a player.
    // True when the file was made and the generation is still current.
    bool render(const std::string& text, const std::filesystem::path& wav, std::uint64_t g);
    // Puts the child in the player slot and polls until it ends or the slot is emptied.
    void watch_player(const std::shared_ptr<procs::Child>& child, std::chrono::milliseconds poll,
                      const std::function<void()>& between);
    void end_run(std::uint64_t g);
    std::filesystem::path tmp_file(std::string_view prefix, std::uint64_t g) const;

    Voices m_voices;
    std::filesystem::path m_tmp;
    SpeechEmit m_emit;
    SpeechTiming m_timing;

    std::atomic<std::uint64_t> m_generation{0};
    std::atomic<bool> m_speaking{false};
    std::atomic<std::uint64_t> m_owner{0};

    mutable std::mutex m_last_mutex;
    std::string m_last_spoken;  // guarded by m_last_mutex

    std::mutex m_queue_mutex;
    Queue m_queue;  // guarded by m_queue_mutex

    std::mutex m_prefetch_mutex;
    std::vector<Prefetch> m_prefetched;  // guarded by m_prefetch_mutex

    std::mutex m_player_mutex;
    std::shared_ptr<procs::Child> m_player;  // guarded by m_player_mutex

    std::mutex m_runs_mutex;
    std::condition_variable m_runs_changed;
    unsigned m_runs = 0;  // guarded by m_runs_mutex
};

}  // namespace pimu::voice
