// Voice mode: the listening thread "pimu-voice" and its restarts, switched on and off by the
// settings and watched through four commands. Mode is the managed state that holds voice mode's
// flags and parts; start-up builds it with the sound system, the volume duck and speech output.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "voice/download.hpp"
#include "voice/listen_loop.hpp"
#include "voice/speech_control.hpp"

namespace pimu {
class App;
}

namespace pimu::platform {
class AudioInput;
}

namespace pimu::voice {

class Duck;

namespace server {
class Servers;
}

// Whether the speech engine and the tiny and base model files are there (the large one is not
// needed).
[[nodiscard]] bool is_ready(const std::filesystem::path& data_dir);

struct Timing {
    LoopTiming loop;
    // The back-off after a failed run is min(2 << failures, 30) of these.
    std::chrono::milliseconds back_off_unit = std::chrono::seconds(1);
    std::chrono::milliseconds back_off_poll = std::chrono::milliseconds(200);
    // A run that lasted longer counts as a fresh start.
    std::chrono::milliseconds fresh_run = std::chrono::seconds(60);
};

struct ModeParts {
    std::filesystem::path data_dir;
    std::shared_ptr<platform::AudioInput> input;
    // May be empty: no volume duck.
    std::shared_ptr<Duck> duck;
    // May be null: no speech output.
    std::shared_ptr<SpeechControl> speech;
    // Events to the island and to every window.
    std::function<void(std::string_view event, const Json& payload)> to_island;
    std::function<void(std::string_view event, const Json& payload)> to_all;
    std::function<void(std::string)> log;
    // The process's voice stop flag.
    std::atomic<bool>* stop = nullptr;
    Timing timing;
    // Where the model download fetches from.
    ModelSource models;
};

class Mode {
public:
    explicit Mode(ModeParts parts);
    // Asks the threads to stop and waits for them.
    ~Mode();
    Mode(const Mode&) = delete;
    Mode& operator=(const Mode&) = delete;

    // On: starts voice mode when it is ready and not running; when the previous run is still
    // stopping, starts once it has ended. Off: asks it to stop.
    void set_enabled(bool on);
    void duck_volume(bool on);
    // Fetches the missing model files into the models folder, reporting "voice-download" to every
    // window; one download at a time ("Already downloading."). Blocks: call it from a task.
    [[nodiscard]] std::expected<void, std::string> download_models();

    [[nodiscard]] Flags& flags();
    [[nodiscard]] bool ready() const;
    [[nodiscard]] server::Servers& servers();

    struct Inner;

private:
    std::shared_ptr<Inner> m_inner;
};

// Voice mode as the rest of the program switches it; does nothing before start-up built Mode,
// except that off raises the stop flag.
void set_enabled(const App& app, bool on);

}  // namespace pimu::voice
