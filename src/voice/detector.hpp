// The speech detector: cuts the continuous 16 kHz mono signal into utterances, each a stretch of
// speech with up to 400 ms of audio before it and the silence that ended it. The threshold follows
// the room: the noise floor is the 20th percentile of the last 150 frame levels, and a frame is
// speech when it is louder than three times that floor (and than an absolute minimum).
//
// One detector belongs to one thread; it takes no lock.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

namespace pimu::voice::listen {

class Detector {
public:
    // Samples per frame: 20 ms at 16,000 Hz.
    static constexpr std::size_t frame_samples = 320;
    static constexpr std::size_t level_window = 150;
    // Levels needed before the floor decides anything (the first 24 frames are never speech).
    static constexpr std::size_t warm_up_levels = 25;
    static constexpr std::size_t pre_roll_frames = 20;
    static constexpr float initial_floor = 0.004F;
    static constexpr float minimum_level = 0.0004F;

    // Hang-over: the silence that ends an utterance; maximum: its longest length, pre-roll included.
    Detector(unsigned hang_ms, unsigned max_ms);

    // Feeds samples; answers the utterances that ended during this call, in order.
    [[nodiscard]] std::vector<std::vector<float>> push(const float* samples, std::size_t count);
    [[nodiscard]] std::vector<std::vector<float>> push(std::span<const float> samples) {
        return push(samples.data(), samples.size());
    }

    // Drops the utterance in progress, the pre-roll and the pending samples; the room's levels and
    // floor stay.
    void reset();

    [[nodiscard]] bool in_utterance() const { return m_in_utterance; }
    [[nodiscard]] std::size_t utterance_length() const { return m_utterance.size(); }
    [[nodiscard]] std::vector<float> utterance() const { return m_utterance; }
    [[nodiscard]] float floor() const { return m_floor; }
    [[nodiscard]] std::size_t silence_limit() const { return m_silence_limit; }
    [[nodiscard]] std::size_t maximum_frames() const { return m_maximum; }

private:
    // Takes one whole frame; answers whether an utterance ended with it.
    bool frame(const float* f, std::vector<std::vector<float>>& ended);
    bool is_speech(float rms);
    // Keeps a frame as the newest of the pre-roll, over the oldest when it is full.
    void keep_pre_roll(const float* f);

    std::size_t m_silence_limit;
    std::size_t m_maximum;
    // The last frame levels and the last frames before an utterance, each a ring over storage
    // made once: a quiet room's frames allocate nothing.
    std::array<float, level_window> m_levels{};
    std::size_t m_levels_count = 0;
    std::size_t m_levels_next = 0;
    std::vector<float> m_sorted;  // reused for the percentile
    float m_floor = initial_floor;
    std::vector<float> m_pre_roll;
    std::size_t m_pre_roll_first = 0;  // the oldest frame's slot
    std::size_t m_pre_roll_count = 0;
    std::vector<float> m_utterance;
    std::vector<float> m_pending;
    std::size_t m_speech_run = 0;
    std::size_t m_silence_run = 0;
    bool m_in_utterance = false;
};

}  // namespace pimu::voice::listen
