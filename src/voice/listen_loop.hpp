// The listening loop: every 30 ms it takes the current microphone's audio and moves one state
// machine on. Idle, it listens for the wake words (and short control phrases); after them a
// command window collects the request, which is transcribed and handed to the island as
// "voice-heard". While the assistant speaks its own voice is recognised and ignored, and a control
// phrase or the wake words interrupt it.
//
// Listener is the state machine alone, over injected audio, transcriber, clock and speech output;
// listen_loop is one run of it over the real microphones. Both belong to the listening thread.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "voice/detector.hpp"
#include "voice/speech_control.hpp"

namespace pimu::platform {
class AudioInput;
}

namespace pimu::voice {

// Voice mode's flags: set by the commands and the settings, read by the loop at every tick.
struct Flags {
    std::atomic<bool> running{false};
    std::atomic<bool> muted{false};
    std::atomic<bool> monitor{false};
    std::atomic<bool> listen_again{false};
    std::atomic<bool> downloading{false};
};

// The recogniser as the loop uses it. Called from the listening and the partial threads.
class Transcriber {
public:
    virtual ~Transcriber() = default;
    // Nothing when the transcription failed.
    [[nodiscard]] virtual std::optional<std::string> transcribe(std::span<const float> samples,
                                                                std::string_view model_file, std::string_view language,
                                                                std::optional<std::string_view> prompt) = 0;
    // A request with the best installed model; empty when every model failed.
    [[nodiscard]] virtual std::string transcribe_command(std::span<const float> samples) = 0;
    [[nodiscard]] virtual bool has_large_model() const = 0;
};

using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

struct LoopParts {
    std::shared_ptr<Transcriber> transcriber;
    // Null: no speech output (never speaking, nothing spoken, nothing to stop).
    std::shared_ptr<SpeechControl> speech;
    // Lowers (true) or restores (false) the output volume.
    std::function<void(bool)> duck;
    // An event to the island, or to every window; a null payload is none.
    std::function<void(std::string_view event, const Json& payload)> to_island;
    std::function<void(std::string_view event, const Json& payload)> to_all;
    std::function<void(std::string)> log;
    std::function<Clock::time_point()> now;
    // The interface's language code.
    std::function<std::string()> ui_language;
    // Runs a partial transcription away from the listening thread.
    std::function<void(std::function<void()>)> spawn_partial;
};

// The prompt of the wake model: it steers the recogniser towards the name.
inline constexpr std::string_view wake_prompt = "Talking to my assistant Pimu.";

// Whether a transcript heard while speaking is the assistant's own voice: at least two words, of
// which at least 80 % are words of the spoken text.
[[nodiscard]] bool is_own_voice(std::string_view transcript, std::string_view spoken);
// The command window's meter: 0 to 1 on a logarithmic scale of the chunk's loudness.
[[nodiscard]] double meter_level(float rms);

class Listener {
public:
    Listener(std::shared_ptr<const LoopParts> parts, Flags& flags);

    // One tick with the current microphone's mono 16 kHz samples (possibly none).
    void tick(std::span<const float> chunk);
    // Hands a final request to the island.
    void deliver_heard(std::string_view text);

    [[nodiscard]] bool window_open() const { return m_deadline.has_value(); }
    // Whether audio should reach the loop every tick: a command window is open (its deadline and
    // meter), the monitor is on (its levels), or the assistant speaks (an interruption stops it).
    // Otherwise the loop only waits for the wake words, and later audio costs nothing.
    [[nodiscard]] bool attentive() const;
    [[nodiscard]] const std::string& pending() const { return m_pending; }
    [[nodiscard]] bool follow_up() const { return m_follow_up; }
    [[nodiscard]] bool extended() const { return m_extended; }

private:
    void muted_branch();
    void speaking_branch(std::span<const float> chunk);
    void listen_again_branch();
    void wake_branch(std::span<const float> chunk);
    void command_branch(std::span<const float> chunk, float chunk_rms);
    void take_command(const std::vector<float>& utterance);
    void start_partial();
    void close_window();
    void open_window(std::chrono::milliseconds in);
    void emit_debug_heard(std::string_view text, bool wake, double seconds);
    void island(std::string_view event, std::string text);
    void island(std::string_view event);
    [[nodiscard]] const listen::Detector& active_detector() const;

    std::shared_ptr<const LoopParts> m_parts;
    Flags& m_flags;
    listen::Detector m_wake{450, 6000};
    listen::Detector m_command{700, 12000};
    std::optional<Clock::time_point> m_deadline;
    std::string m_pending;
    bool m_extended = false;
    bool m_follow_up = false;
    // Speech was asked to stop by an interruption: until it has, its flag no longer closes the
    // window that the interruption opened.
    bool m_interrupted = false;
    Clock::time_point m_last_debug, m_last_level, m_last_partial;
    std::shared_ptr<std::atomic<bool>> m_partial_busy = std::make_shared<std::atomic<bool>>(false);
};

struct LoopTiming {
    // The shortest time between two ticks.
    std::chrono::milliseconds tick = std::chrono::milliseconds(30);
    // The blocks the microphones are asked for while the loop is not attentive: a tick comes when
    // audio does, so three ticks' worth wake the sound system's thread and the loop a third as
    // often, and a wake word is heard at most 60 ms later.
    std::chrono::milliseconds quiet_block = std::chrono::milliseconds(90);
    // The longest wait for audio when no microphone delivers (a stalled device): how late a stop
    // request or a device check may then be seen.
    std::chrono::milliseconds silent_wait = std::chrono::milliseconds(250);
};

// One run: opens the microphones (the default input device when none opened), starts the speech
// servers through `start_models` without waiting, and ticks until `stop` is set (success) or the
// microphones are gone (the error text). `stop_models` runs at the end in every case.
[[nodiscard]] std::expected<void, std::string> listen_loop(std::shared_ptr<const LoopParts> parts, Flags& flags,
                                                           const std::atomic<bool>& stop, platform::AudioInput& input,
                                                           const std::function<void()>& start_models,
                                                           const std::function<void()>& stop_models,
                                                           LoopTiming timing = {});

}  // namespace pimu::voice
