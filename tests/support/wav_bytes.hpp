// WAV files built in memory, for the tests of what reads them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pimu::test {

inline void put_le(std::string& out, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// One chunk: id, little-endian size, body, a pad byte after an odd body.
inline std::string wav_chunk(std::string_view id, std::string_view body) {
    std::string out(id);
    put_le(out, static_cast<std::uint32_t>(body.size()), 4);
    out.append(body);
    if (body.size() % 2)
        out.push_back('\0');
    return out;
}

// The body of a 16-bit PCM "fmt " chunk.
inline std::string wav_format(unsigned channels, unsigned rate) {
    std::string f;
    put_le(f, 1, 2);
    put_le(f, channels, 2);
    put_le(f, rate, 4);
    put_le(f, rate * channels * 2, 4);
    put_le(f, channels * 2, 2);
    put_le(f, 16, 2);
    return f;
}

// 16-bit little-endian samples from runs of (count, value).
inline std::string wav_samples(const std::vector<std::pair<std::size_t, std::int16_t>>& runs) {
    std::string out;
    for (auto [count, value] : runs)
        for (std::size_t i = 0; i < count; ++i)
            put_le(out, static_cast<std::uint16_t>(value), 2);
    return out;
}

// "RIFF", its size, "WAVE" and the chunks.
inline std::string wav_riff(const std::string& chunks) {
    std::string out = "RIFF";
    put_le(out, static_cast<std::uint32_t>(chunks.size() + 4), 4);
    return out + "WAVE" + chunks;
}

// A mono 16-bit file of the given runs.
inline std::string wav_file(unsigned rate, const std::vector<std::pair<std::size_t, std::int16_t>>& runs) {
    return wav_riff(wav_chunk("fmt ", wav_format(1, rate)) + wav_chunk("data", wav_samples(runs)));
}

}  // namespace pimu::test
