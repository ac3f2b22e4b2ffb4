// What the local speech servers and the command-line recogniser are given and what they answer:
// the WAV they read, the HTTP transcription request, the reply parser and the programs' argument
// lists. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pimu::voice::server {

// The multipart boundary of every transcription request.
inline constexpr std::string_view boundary = "----pimu-voice-7f3a9c";
inline constexpr unsigned sample_rate = 16000;

// A whole unsigned number in that base, a leading "+" allowed; nothing for anything else (an
// empty text, a lone sign, other characters, a value past 64 bits).
[[nodiscard]] std::optional<std::uint64_t> parse_unsigned(std::string_view text, int base);

// The samples scaled so that the loudest reaches 0.6 (gain 1 to 400), each clamped to -1..1.
// Silence (peak at most 0.000001) comes back as it is.
[[nodiscard]] std::vector<float> peak_normalised(std::span<const float> samples);

// A 44-byte RIFF/WAVE header (PCM, mono, 16 kHz, 16 bits) and the samples, each clamped to -1..1,
// scaled by 32767 and truncated toward zero.
[[nodiscard]] std::string wav_bytes(std::span<const float> samples);

// The whole HTTP/1.1 request "POST /inference" with its multipart body; the prompt part only when
// there is a prompt.
[[nodiscard]] std::string request_bytes(std::uint16_t port, std::string_view wav, std::string_view language,
                                        std::optional<std::string_view> prompt);

// The body of a "200" answer, de-chunked when the head says so, lossily decoded and trimmed;
// nothing for any other answer or a malformed one.
[[nodiscard]] std::optional<std::string> parse_reply(std::string_view raw);

// The recogniser's threads: the machine's parallelism clamped to 2..4.
[[nodiscard]] unsigned threads();

// The command-line recogniser's audio context for a clip: 50 per second plus 64, from 256 to 1500.
[[nodiscard]] unsigned cli_audio_context(std::size_t samples);

[[nodiscard]] std::vector<std::string> server_args(const std::filesystem::path& model, std::uint16_t port,
                                                   unsigned threads, std::string_view language, unsigned audio_context);
[[nodiscard]] std::vector<std::string> cli_args(const std::filesystem::path& model, const std::filesystem::path& wav,
                                                std::string_view language, unsigned threads,
                                                std::optional<std::string_view> prompt, unsigned audio_context);

}  // namespace pimu::voice::server
