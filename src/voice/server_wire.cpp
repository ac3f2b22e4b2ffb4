/*
 * Turns samples into a 16-bit WAV in memory, wraps it in one multipart HTTP request, and takes the
 * transcript back out of the raw reply. Multi-byte header values go through put_u16 and put_u32,
 * which fix the byte order whatever the machine's own is. A chunked reply goes from parse_reply to
 * dechunk, which reads each chunk size with parse_unsigned in base 16. No function keeps state
 * between calls, and a reply that cannot be used comes back as an empty optional.
 */
#include "voice/server_wire.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <thread>

#include "core/text.hpp"

namespace pimu::voice::server {

namespace {

// Low byte first, as RIFF wants it: 16000 (0x3E80) becomes 80 3E 00 00.
void put_u32(std::string& out, std::uint32_t v) {
    for (int k = 0; k < 4; ++k)
        out.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
}
void put_u16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}

void add_field(std::string& body, std::string_view name, std::string_view value) {
    body.append("--").append(boundary).append("\r\n");
    body.append("Content-Disposition: form-data; name=\"").append(name).append("\"\r\n\r\n");
    body.append(value).append("\r\n");
}

// Each round reads a hexadecimal size line, then that many bytes, then skips the CRLF behind them.
// In "5\r\nhello\r\n0\r\n\r\n" the first size line ends at 1, the data starts at 3 and the next
// size line at 10.
std::optional<std::string> dechunk(std::string_view data) {
    std::string body;
    std::size_t at = 0;
    while (true) {
        auto end = data.find("\r\n", at);
        if (end == std::string_view::npos)
            return body;  // what arrived before a cut-off is kept
        auto size = parse_unsigned(text::trim_lossy(text::lossy_utf8(data.substr(at, end - at))), 16);
        if (!size)
            return std::nullopt;
        if (*size == 0)
            return body;
        std::size_t start = end + 2;
        // Compared by subtraction because start + *size could wrap for a huge size; start never
        // exceeds data.size(), since the CRLF was found.
        if (*size > data.size() - start)
            return std::nullopt;
        body.append(data.substr(start, *size));
        // The CRLF after a chunk may have been cut off; the limit keeps the next find and substr
        // inside the data.
        at = std::min(data.size(), start + *size + 2);
    }
}

}  // namespace

std::optional<std::uint64_t> parse_unsigned(std::string_view text, int base) {
    if (text.starts_with('+'))
        text.remove_prefix(1);
    std::uint64_t value = 0;
    // from_chars takes no sign of its own, so "+-1" and "++1" fail here as they should.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // from_chars stops at the first character that is no digit, so "12x" is refused by the end
    // check; a value too large comes back as an error.
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::vector<float> peak_normalised(std::span<const float> samples) {
    float peak = 0;
    for (float s : samples)
        peak = std::max(peak, std::fabs(s));
    if (peak <= 0.000001F)
        return {samples.begin(), samples.end()};
    // A peak of 0.1 gives gain 6. A peak of 0.9 would give 0.67 and is raised to 1, so loud clips
    // are not made quieter; a peak of 0.001 would need 600 and gets 400.
    float gain = std::clamp(0.6F / peak, 1.0F, 400.0F);
    std::vector<float> out;
    out.reserve(samples.size());
    for (float s : samples)
        out.push_back(std::clamp(s * gain, -1.0F, 1.0F));
    return out;
}

std::string wav_bytes(std::span<const float> samples) {
    const auto data = static_cast<std::uint32_t>(2 * samples.size());
    std::string out;
    out.reserve(44 + data);
    out.append("RIFF");
    // The RIFF size leaves out its own first 8 bytes: one second of sound has 32000 data bytes, a
    // RIFF size of 32036 and 32044 bytes in all.
    put_u32(out, 36 + data);
    out.append("WAVEfmt ");
    // Length of the format chunk: the six fields that follow take 16 bytes.
    put_u32(out, 16);
    put_u16(out, 1);  // PCM
    put_u16(out, 1);  // mono
    put_u32(out, sample_rate);
    put_u32(out, sample_rate * 2);
    put_u16(out, 2);
    put_u16(out, 16);
    out.append("data");
    put_u32(out, data);
    for (float s : samples) {
        // Clamped before the cast, because converting a float outside the integer's range is
        // undefined. 0.5 becomes 16383.
        auto v = static_cast<std::int16_t>(std::clamp(s, -1.0F, 1.0F) * 32767.0F);
        put_u16(out, static_cast<std::uint16_t>(v));
    }
    return out;
}

std::string request_bytes(std::uint16_t port, std::string_view wav, std::string_view language,
                          std::optional<std::string_view> prompt) {
    // The body is built first because the head must state its exact length.
    std::string body;
    add_field(body, "response_format", "text");
    add_field(body, "language", language);
    add_field(body, "temperature", "0");
    if (prompt)
        add_field(body, "prompt", *prompt);
    body.append("--").append(boundary).append("\r\n");
    body.append("Content-Disposition: form-data; name=\"file\"; filename=\"u.wav\"\r\n");
    body.append("Content-Type: audio/wav\r\n\r\n");
    body.append(wav);
    body.append("\r\n--").append(boundary).append("--\r\n");

    std::string head = "POST /inference HTTP/1.1\r\n";
    head += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    head += "Content-Type: multipart/form-data; boundary=" + std::string(boundary) + "\r\n";
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    // Lets the reader take the end of the connection as the end of the reply.
    head += "Connection: close\r\n\r\n";
    return head + body;
}

std::optional<std::string> parse_reply(std::string_view raw) {
    auto blank = raw.find("\r\n\r\n");
    if (blank == std::string_view::npos)
        return std::nullopt;
    // Header names may come in any case, so the head is lowered once before the searches.
    std::string head = text::ascii_lower(text::lossy_utf8(raw.substr(0, blank)));
    if (head.size() < 12 || !(head.starts_with("http/1.1 200") || head.starts_with("http/1.0 200")))
        return std::nullopt;
    std::string_view data = raw.substr(blank + 4);
    if (head.find("transfer-encoding: chunked") != std::string::npos) {
        auto body = dechunk(data);
        if (!body)
            return std::nullopt;
        return text::trim_lossy(text::lossy_utf8(*body));
    }
    return text::trim_lossy(text::lossy_utf8(data));
}

unsigned threads() {
    unsigned n = std::thread::hardware_concurrency();
    // hardware_concurrency returns 0 when the count is unknown.
    return n == 0 ? 2 : std::clamp(n, 2U, 4U);
}

unsigned cli_audio_context(std::size_t samples) {
    double seconds = static_cast<double>(samples) / sample_rate;
    // 3 seconds give 150 + 64 = 214, raised to 256; 10 seconds give 564; 30 seconds give 1564,
    // lowered to 1500.
    auto ac = static_cast<unsigned>(std::floor(seconds * 50)) + 64;
    return std::min(std::max(ac, 256U), 1500U);
}

std::vector<std::string> server_args(const std::filesystem::path& model, std::uint16_t port, unsigned threads,
                                     std::string_view language, unsigned audio_context) {
    return {"-m",     model.string(),
            "--host", "127.0.0.1",
            "--port", std::to_string(port),
            "-t",     std::to_string(threads),
            "-l",     std::string(language),
            "-bs",    "1",
            "-bo",    "1",
            "-ac",    std::to_string(audio_context),
            "-nt",    "-nf"};
}

std::vector<std::string> cli_args(const std::filesystem::path& model, const std::filesystem::path& wav,
                                  std::string_view language, unsigned threads, std::optional<std::string_view> prompt,
                                  unsigned audio_context) {
    std::vector<std::string> args = {"-m", model.string(),        "-f", wav.string(),           "-nt", "-np",
                                     "-l", std::string(language), "-t", std::to_string(threads)};
    if (prompt) {
        args.emplace_back("--prompt");
        args.emplace_back(*prompt);
    }
    // "-ac" must stay last here, since the number pushed next is its value.
    for (const char* a : {"-bs", "1", "-bo", "1", "-ac"})
        args.emplace_back(a);
    args.push_back(std::to_string(audio_context));
    return args;
}

}  // namespace pimu::voice::server
