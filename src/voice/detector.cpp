/*
 * Audio of any length goes in through push, is cut into frames of 320 samples and comes out as
 * finished utterances. For each frame, frame() measures the loudness, has is_speech judge it
 * against the room's recent levels, and then either extends the utterance in progress or keeps the
 * frame as pre-roll until speech starts. This state lives on between calls, so the chunks must
 * arrive in order.
 */
#include "voice/detector.hpp"

#include <algorithm>
#include <cmath>

namespace pimu::voice::listen {

Detector::Detector(unsigned hang_ms, unsigned max_ms)
    : m_silence_limit(hang_ms / 20), m_maximum(max_ms / 20), m_pre_roll(pre_roll_frames * frame_samples) {
    m_sorted.reserve(level_window);
    m_pending.reserve(frame_samples);
}

std::vector<std::vector<float>> Detector::push(const float* samples, std::size_t count) {
    std::vector<std::vector<float>> ended;
    std::size_t used = 0;
    // Complete a frame begun by an earlier call first, then take whole frames straight from the input.
    if (!m_pending.empty()) {
        std::size_t take = std::min(frame_samples - m_pending.size(), count);
        m_pending.insert(m_pending.end(), samples, samples + take);
        used = take;
        if (m_pending.size() < frame_samples)
            return ended;
        frame(m_pending.data(), ended);
        m_pending.clear();
    }
    for (; used + frame_samples <= count; used += frame_samples)
        frame(samples + used, ended);
    // Fewer than 320 samples are left here and wait for the next call: 1,000 samples give three
    // frames and 40 left over.
    m_pending.insert(m_pending.end(), samples + used, samples + count);
    return ended;
}

// The level enters the window before it is judged, so a frame counts towards its own floor. With
// 25 levels the floor is sorted entry 5, with 150 it is entry 30. A floor of 0.004 asks for more
// than 0.012; one of 0.0001 would ask for 0.0003, so the minimum of 0.0004 takes over.
bool Detector::is_speech(float rms) {
    m_levels[m_levels_next] = rms;
    m_levels_next = (m_levels_next + 1) % level_window;
    m_levels_count = std::min(m_levels_count + 1, level_window);
    if (m_levels_count < warm_up_levels)
        return false;
    // The percentile needs the levels, not their order.
    m_sorted.assign(m_levels.begin(), m_levels.begin() + static_cast<std::ptrdiff_t>(m_levels_count));
    auto nth = m_sorted.begin() + static_cast<std::ptrdiff_t>(m_sorted.size() / 5);
    // Only the entry at the percentile's index matters, which is what a full sort puts there too.
    std::nth_element(m_sorted.begin(), nth, m_sorted.end());
    m_floor = *nth;
    return rms > std::max(3 * m_floor, minimum_level);
}

bool Detector::frame(const float* f, std::vector<std::vector<float>>& ended) {
    float sum = 0;
    for (std::size_t k = 0; k < frame_samples; ++k)
        sum += f[k] * f[k];
    float rms = std::sqrt(sum / static_cast<float>(frame_samples));
    bool speech = is_speech(rms);

    if (m_in_utterance) {
        m_utterance.insert(m_utterance.end(), f, f + frame_samples);
        m_silence_run = speech ? 0 : m_silence_run + 1;
        if (m_silence_run >= m_silence_limit || m_utterance.size() >= m_maximum * frame_samples) {
            m_in_utterance = false;
            m_speech_run = 0;
            ended.push_back(std::move(m_utterance));
            // A moved-from vector has no promised content; a new empty one makes
            // utterance_length() answer 0 again.
            m_utterance = {};
            return true;
        }
        return false;
    }
    // The frame is stored before the run is tested, so the second loud frame in a row is already
    // in the pre-roll and the utterance includes it.
    keep_pre_roll(f);
    m_speech_run = speech ? m_speech_run + 1 : 0;
    if (m_speech_run >= 2) {
        m_in_utterance = true;
        m_silence_run = 0;
        m_utterance.clear();
        m_utterance.reserve(m_maximum * frame_samples);
        for (std::size_t k = 0; k < m_pre_roll_count; ++k) {
            auto earlier = m_pre_roll.begin() +
                           static_cast<std::ptrdiff_t>((m_pre_roll_first + k) % pre_roll_frames * frame_samples);
            m_utterance.insert(m_utterance.end(), earlier, earlier + frame_samples);
        }
        m_pre_roll_count = 0;
    }
    return false;
}

void Detector::keep_pre_roll(const float* f) {
    std::size_t slot = (m_pre_roll_first + m_pre_roll_count) % pre_roll_frames;
    std::copy(f, f + frame_samples, m_pre_roll.begin() + static_cast<std::ptrdiff_t>(slot * frame_samples));
    if (m_pre_roll_count < pre_roll_frames)
        ++m_pre_roll_count;
    else
        m_pre_roll_first = (m_pre_roll_first + 1) % pre_roll_frames;
}

void Detector::reset() {
    m_utterance.clear();
    m_pre_roll_count = 0;
    m_pending.clear();
    m_speech_run = 0;
    m_silence_run = 0;
    m_in_utterance = false;
}

}  // namespace pimu::voice::listen
