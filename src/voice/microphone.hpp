// Microphone capture: every input device open at once, each stream's callback collecting raw
// samples into a bounded buffer, and each tick turning what a buffer collected into mono 16 kHz
// samples with a smoothed loudness, from which the listening loop picks the current microphone.
//
// The buffer, the alive flag and the arrival signal are shared with the sound system's thread;
// everything else in a Microphone belongs to the listening thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/audio.hpp"

namespace pimu::voice {

// A buffer keeps at most this many samples, the newest (4 s of a 48 kHz mono device): a bound on
// memory while the loop is busy transcribing.
inline constexpr std::size_t microphone_buffer_cap = 192'000;
inline constexpr std::uint32_t loop_rate = 16'000;
// The smoothed level keeps 97 % of itself per this many samples (30 ms).
inline constexpr std::size_t level_samples = 480;

// Tells the listening thread that some microphone of its run has new samples, so that it sleeps
// while none came instead of waking on every tick.
class Arrival {
public:
    // On the sound system's thread, after the samples are in the buffer.
    void notify();
    // Answers true at once when samples came since the last call, else waits for them until `until`.
    bool wait_until(std::chrono::steady_clock::time_point until);

private:
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    bool m_pending = false;  // guarded by m_mutex
};

// What the stream's callbacks share with the listening thread.
struct Capture {
    std::mutex mutex;
    std::vector<float> buffer;  // interleaved, as delivered; guarded by mutex
    std::atomic<bool> alive{true};
    std::shared_ptr<Arrival> arrival;  // set before the stream starts; may be null
};

struct Microphone {
    std::string name;
    std::shared_ptr<Capture> capture = std::make_shared<Capture>();
    std::unique_ptr<platform::AudioStream> stream;  // declared after capture: stops first
    unsigned channels = 1;
    std::uint32_t rate = loop_rate;
    double phase = 0;
    float last_sample = 0;
    float level = 0;
    // A drain's working buffers, kept with their capacity so that a tick allocates nothing: the
    // raw samples taken from the capture (swapped with its buffer), the down-mix and the result.
    std::vector<float> raw, mono, out;
};

// The data callback: converts and appends under the buffer's lock, then keeps the newest samples.
void on_microphone_data(Capture& capture, platform::SampleFormat format, const void* data, std::size_t bytes);
// The error callback: logs and marks the microphone dead; the loop drops it at its next drain.
void on_microphone_error(Capture& capture, const std::string& error, const std::function<void(std::string)>& log);

// The mean of each frame of `channels` samples (a last, short frame over what it has), written
// over `out`.
void down_mix(std::span<const float> samples, unsigned channels, std::vector<float>& out);
[[nodiscard]] std::vector<float> down_mix(std::span<const float> samples, unsigned channels);
// Linear interpolation to 16 kHz, carrying the position and the last sample across calls, written
// over `out`.
void resample(std::span<const float> mono, std::uint32_t rate, double& phase, float& last_sample,
              std::vector<float>& out);
[[nodiscard]] std::vector<float> resample(std::span<const float> mono, std::uint32_t rate, double& phase,
                                          float& last_sample);
[[nodiscard]] float rms(std::span<const float> samples);
// This tick's mono 16 kHz samples, valid until the microphone's next drain; updates the smoothed
// level.
[[nodiscard]] std::span<const float> drain(Microphone& microphone);

// `log` takes the stream's error line, on the sound system's thread; `arrival`, when given, hears
// of every delivery.
[[nodiscard]] std::expected<Microphone, std::string> open_microphone(platform::AudioInput& input,
                                                                     const platform::AudioDevice& device,
                                                                     std::function<void(std::string)> log,
                                                                     std::shared_ptr<Arrival> arrival = nullptr);

// The open microphones of one listening run and the current one.
class Microphones {
public:
    using Clock = std::chrono::steady_clock;
    // `log` takes the "voice: ..." lines.
    Microphones(platform::AudioInput& input, std::function<void(std::string)> log);

    // Opens every input device not open yet and notes the time; failures are logged.
    void open_all(Clock::time_point now);
    // Opens the system's default input device.
    [[nodiscard]] std::expected<void, std::string> open_default();
    // A tick's microphone work: the periodic device check, the drain of every microphone (the
    // dead ones dropped), and the move to a microphone more than twice as loud. Answers the
    // current microphone's samples (valid until the next call), or the error that ends the run
    // when none is left.
    [[nodiscard]] std::expected<std::span<const float>, std::string> next_chunk(Clock::time_point now);
    // Waits until any microphone delivered since the last call, or until `until` (real time).
    bool wait_for_audio(Clock::time_point until) { return m_arrival->wait_until(until); }
    // Asks every stream, and those opened later, for blocks of about this length.
    void set_block(std::chrono::milliseconds length);

    [[nodiscard]] std::size_t size() const { return m_list.size(); }
    [[nodiscard]] bool empty() const { return m_list.empty(); }
    [[nodiscard]] std::size_t current() const { return m_current; }
    [[nodiscard]] const Microphone& at(std::size_t i) const { return m_list[i]; }

private:
    platform::AudioInput& m_input;
    std::function<void(std::string)> m_log;
    std::vector<Microphone> m_list;
    std::size_t m_current = 0;
    Clock::time_point m_checked{};
    std::shared_ptr<Arrival> m_arrival = std::make_shared<Arrival>();
    std::optional<std::chrono::milliseconds> m_block;  // none: as the streams opened
};

inline constexpr std::string_view disconnected_error = "The microphone was disconnected.";

}  // namespace pimu::voice
