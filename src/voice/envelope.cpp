/*
 * Turns the bytes of a WAV file into a row of levels. layout_of finds the sample data and its
 * format, envelope_window turns the format into a window size, and envelope_of takes the RMS of
 * each window and scales it by the loudest one, so the whole file is measured before the first
 * level is known.
 */
#include "voice/envelope.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <nlohmann/json.hpp>

namespace pimu::voice {

namespace {

constexpr unsigned k_frame_ms = 33;
constexpr unsigned k_default_rate = 24000;

// Puts the little-endian bytes together by hand, whatever the machine's own order. The step
// through unsigned char keeps bytes from 0x80 up from being sign-extended; the caller sees to it
// that four bytes are there.
std::uint32_t read_u32(std::string_view b, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

std::uint16_t read_u16(std::string_view b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

struct Layout {
    unsigned channels = 1;
    unsigned rate = k_default_rate;
    std::string_view data;
};

Layout layout_of(std::string_view wav) {
    Layout out;
    // The chunks follow the 12 bytes of "RIFF", size and "WAVE". The walk ends at "data", so a
    // "fmt " chunk has to come before it to count.
    std::size_t at = 12;
    while (at + 8 <= wav.size()) {
        std::string_view id = wav.substr(at, 4);
        const std::uint64_t size = read_u32(wav, at + 4);
        const std::size_t body = at + 8;
        const std::size_t available = wav.size() - body;
        if (id == "fmt " && size >= 8 && available >= 8) {
            const unsigned channels = read_u16(wav, body + 2);
            out.channels = channels < 2 ? 1 : channels;
            out.rate = read_u32(wav, body + 4);
        } else if (id == "data") {
            // A size larger than the rest of the file is cut to the bytes that are there.
            out.data = wav.substr(body, static_cast<std::size_t>(std::min<std::uint64_t>(size, available)));
            return out;
        }
        // Chunks are padded to an even length.
        const std::uint64_t next = body + size + (size & 1U);
        if (next >= wav.size())
            break;
        at = static_cast<std::size_t>(next);
    }
    return out;
}

}  // namespace

std::size_t envelope_window(unsigned channels, unsigned rate) {
    // 24,000 Hz gives 792 samples per channel. The least of 1 keeps the window above zero for a
    // rate of 0, or the loop in envelope_of would not advance.
    const std::uint64_t per_channel = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(rate) * k_frame_ms / 1000);
    return static_cast<std::size_t>(channels * per_channel);
}

Envelope envelope_of(std::string_view wav) {
    Envelope out;
    if (wav.size() < 20)
        return out;
    const Layout layout = layout_of(wav);
    const std::size_t samples = layout.data.size() / 2;
    const std::size_t window = envelope_window(layout.channels, layout.rate);
    std::vector<double> rms;
    for (std::size_t start = 0; start < samples; start += window) {
        const std::size_t end = std::min(samples, start + window);
        double sum = 0;
        for (std::size_t i = start; i < end; ++i) {
            const double v = static_cast<std::int16_t>(read_u16(layout.data, i * 2)) / 32768.0;
            sum += v * v;
        }
        rms.push_back(std::sqrt(sum / static_cast<double>(end - start)));
    }
    const double peak = rms.empty() ? 0.0 : *std::max_element(rms.begin(), rms.end());
    // The lower bound lets pure silence give 0 instead of a division by zero. The power of 0.7
    // below lifts quiet windows: a tenth of the peak becomes about 0.2.
    const double floor = std::max(peak, 0.0001);
    for (double r : rms)
        out.frames.push_back(std::min(std::pow(r / floor, 0.7), 1.0));
    return out;
}

json::Json envelope_json(const Envelope& envelope) {
    json::Json out = json::Json::object();
    out["frames"] = envelope.frames;
    out["frameMs"] = envelope.frame_ms;
    return out;
}

}  // namespace pimu::voice
