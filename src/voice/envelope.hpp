// The loudness envelope of a WAV file: one level from 0 to 1 per 33 ms window, relative to the
// loudest window, which the island animates the assistant with while the file plays.
#pragma once

#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace pimu::voice {

struct Envelope {
    std::vector<double> frames;
    unsigned frame_ms = 33;
};

// Walks the RIFF chunks for "fmt " (channels, rate; 24,000 Hz mono when absent) and "data"
// (16-bit little-endian samples). No "data" chunk: no frames.
[[nodiscard]] Envelope envelope_of(std::string_view wav);

// The samples one window spans: channels × max(1, rate × 33 / 1000).
[[nodiscard]] std::size_t envelope_window(unsigned channels, unsigned rate);

// The payload of "voice-envelope": {"frames", "frameMs"}.
[[nodiscard]] json::Json envelope_json(const Envelope& envelope);

}  // namespace pimu::voice
