// Microphone capture: every input device open at once, each stream's callback collecting raw
// samples into a bounded buffer, and each tick turning what a buffer collected into mono 16 kHz
// samples with a smoothed loudness, from which the listening loop picks the current microphone.
//
// The buffer and the alive flag are shared with the sound system's thread; everything else in a
// Microphone belongs to the listening thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/audio.hpp"

namespace pimu::voice {

// A buffer keeps at most this many samples, the newest (4 s of a 48 kHz mono device): a bound on
// memory while the loop is busy transcribing.
inline constexpr std::size_t microphone_buffer_cap = 192'000;
inline constexpr std::uint32_t loop_rate = 16'000;

// What the stream's callbacks share with the listening thread.
struct Capture {
    std::mutex mutex;
    std::vector<float> buffer;  // interleaved, as delivered; guarded by mutex
    std::atomic<bool> alive{true};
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
};

// The data callback: converts and appends under the buffer's lock, then keeps the newest samples.
void on_microphone_data(Capture& capture, platform::SampleFormat format, const void* data, std::size_t bytes);
// The error callback: logs and marks the microphone dead; the loop drops it at its next drain.
void on_microphone_error(Capture& capture, const std::string& error, const std::function<void(std::string)>& log);

// The mean of each frame of `channels` samples (a last, short frame over what it has).
[[nodiscard]] std::vector<float> down_mix(std::span<const float> samples, unsigned channels);
// Linear interpolation to 16 kHz, carrying the position and the last sample across calls.
[[nodiscard]] std::vector<float> resample(std::span<const float> mono, std::uint32_t rate, double& phase,
                                          float& last_sample);
[[nodiscard]] float rms(std::span<const float> samples);
// This tick's mono 16 kHz samples; updates the smoothed level.
[[nodiscard]] std::vector<float> drain(Microphone& microphone);

// `log` takes the stream's error line, on the sound system's thread.
[[nodiscard]] std::expected<Microphone, std::string> open_microphone(platform::AudioInput& input,
                                                                     const platform::AudioDevice& device,
                                                                     std::function<void(std::string)> log);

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
    // current microphone's samples, or the error that ends the run when none is left.
    [[nodiscard]] std::expected<std::vector<float>, std::string> next_chunk(Clock::time_point now);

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
};

inline constexpr std::string_view disconnected_error = "The microphone was disconnected.";

}  // namespace pimu::voice
