#include "voice/microphone.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

namespace pimu::voice {

namespace {

template <typename T>
void append_scaled(std::vector<float>& out, const void* data, std::size_t bytes, float scale) {
    std::size_t n = bytes / sizeof(T);
    std::size_t at = out.size();
    out.resize(at + n);
    const auto* in = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < n; ++i) {
        T v;
        std::memcpy(&v, in + i * sizeof(T), sizeof(T));  // the sound system's buffers need not be aligned
        out[at + i] = static_cast<float>(v) * scale;
    }
}

}  // namespace

void on_microphone_data(Capture& capture, platform::SampleFormat format, const void* data, std::size_t bytes) {
    std::lock_guard lock(capture.mutex);
    auto& buffer = capture.buffer;
    switch (format) {
        case platform::SampleFormat::Float32:
            append_scaled<float>(buffer, data, bytes, 1.0F);
            break;
        case platform::SampleFormat::Int32:
            append_scaled<std::int32_t>(buffer, data, bytes, 1.0F / 2147483648.0F);
            break;
        case platform::SampleFormat::Int16:
            append_scaled<std::int16_t>(buffer, data, bytes, 1.0F / 32768.0F);
            break;
        case platform::SampleFormat::Other:
            return;
    }
    if (buffer.size() > microphone_buffer_cap)
        buffer.erase(buffer.begin(), buffer.end() - static_cast<std::ptrdiff_t>(microphone_buffer_cap));
}

void on_microphone_error(Capture& capture, const std::string& error, const std::function<void(std::string)>& log) {
    log(fmt::format("voice: microphone error: {}", error));
    capture.alive.store(false);
}

std::vector<float> down_mix(std::span<const float> samples, unsigned channels) {
    if (channels <= 1)
        return {samples.begin(), samples.end()};
    std::vector<float> out;
    out.reserve(samples.size() / channels + 1);
    for (std::size_t i = 0; i < samples.size(); i += channels) {
        std::size_t n = std::min<std::size_t>(channels, samples.size() - i);
        float sum = 0;
        for (std::size_t c = 0; c < n; ++c)
            sum += samples[i + c];
        out.push_back(sum / static_cast<float>(n));
    }
    return out;
}

std::vector<float> resample(std::span<const float> mono, std::uint32_t rate, double& phase, float& last_sample) {
    if (rate == loop_rate || mono.empty())
        return {mono.begin(), mono.end()};
    const double step = static_cast<double>(rate) / loop_rate;
    const double n = static_cast<double>(mono.size());
    std::vector<float> out;
    out.reserve(static_cast<std::size_t>(n / step) + 2);
    double p = phase;
    for (; p < n; p += step) {
        double whole = std::floor(p);
        auto i = static_cast<std::size_t>(whole);
        float a = i < 1 ? last_sample : mono[i - 1];
        float b = mono[i];
        out.push_back(a + (b - a) * static_cast<float>(p - whole));
    }
    phase = p - n;
    last_sample = mono.back();
    return out;
}

float rms(std::span<const float> samples) {
    if (samples.empty())
        return 0;
    double sum = 0;
    for (float s : samples)
        sum += static_cast<double>(s) * s;
    return static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size())));
}

std::vector<float> drain(Microphone& microphone) {
    std::vector<float> raw;
    {
        std::lock_guard lock(microphone.capture->mutex);
        raw.swap(microphone.capture->buffer);
    }
    auto mono = down_mix(raw, microphone.channels);
    auto out = resample(mono, microphone.rate, microphone.phase, microphone.last_sample);
    if (!out.empty())
        microphone.level = microphone.level * 0.97F + rms(out) * 0.03F;
    return out;
}

std::expected<Microphone, std::string> open_microphone(platform::AudioInput& input, const platform::AudioDevice& device,
                                                       std::function<void(std::string)> log) {
    auto config = input.input_config(device);
    if (!config)
        return std::unexpected(fmt::format("The microphone didn't open: {}", config.error()));
    if (config->format == platform::SampleFormat::Other)
        return std::unexpected(fmt::format("Unsupported microphone format {}.", config->format_name));
    Microphone mic;
    mic.name = device.name;
    mic.channels = std::max(1U, config->channels);
    mic.rate = config->rate;
    auto format = config->format;
    platform::InputCallbacks callbacks{
        [capture = mic.capture, format](const void* data, std::size_t bytes) {
            on_microphone_data(*capture, format, data, bytes);
        },
        [capture = mic.capture, log = std::move(log)](const std::string& error) {
            on_microphone_error(*capture, error, log);
        },
    };
    auto stream = input.open_input(device, *config, std::move(callbacks));
    if (!stream) {
        const auto& e = stream.error();
        return std::unexpected(e.stage == platform::StreamError::Stage::Build
                                   ? fmt::format("The microphone didn't open: {}", e.text)
                                   : fmt::format("The microphone didn't start: {}", e.text));
    }
    mic.stream = std::move(*stream);
    return mic;
}

Microphones::Microphones(platform::AudioInput& input, std::function<void(std::string)> log)
    : m_input(input), m_log(std::move(log)) {}

void Microphones::open_all(Clock::time_point now) {
    m_checked = now;
    auto devices = m_input.input_devices();
    if (!devices)
        return;  // the list stays as it was
    for (const auto& device : *devices) {
        if (device.name.empty())
            continue;
        bool known =
            std::any_of(m_list.begin(), m_list.end(), [&](const Microphone& m) { return m.name == device.name; });
        if (known)
            continue;
        auto mic = open_microphone(m_input, device, m_log);
        if (!mic) {
            m_log(fmt::format("voice: a microphone didn't open: {}", mic.error()));
            continue;
        }
        m_log(fmt::format("voice: microphone {} open, {} Hz, {} channels", m_list.size(), mic->rate, mic->channels));
        m_list.push_back(std::move(*mic));
    }
}

std::expected<void, std::string> Microphones::open_default() {
    auto device = m_input.default_input();
    if (!device)
        return std::unexpected(std::string("No microphone found."));
    auto mic = open_microphone(m_input, *device, m_log);
    if (!mic)
        return std::unexpected(mic.error());
    m_log(fmt::format("voice: microphone {} open, {} Hz, {} channels", m_list.size(), mic->rate, mic->channels));
    m_list.push_back(std::move(*mic));
    return {};
}

std::expected<std::vector<float>, std::string> Microphones::next_chunk(Clock::time_point now) {
    if (std::chrono::duration_cast<std::chrono::seconds>(now - m_checked).count() > 9)
        open_all(now);
    if (m_list.empty())
        return std::unexpected(std::string(disconnected_error));
    std::vector<float> chunk;
    for (std::size_t i = 0; i < m_list.size();) {
        if (!m_list[i].capture->alive.load()) {
            m_list.erase(m_list.begin() + static_cast<std::ptrdiff_t>(i));
            if (m_current >= i && m_current > 0)
                --m_current;
            continue;
        }
        auto samples = drain(m_list[i]);
        if (i == m_current)
            chunk = std::move(samples);
        ++i;
    }
    if (m_list.empty())
        return std::unexpected(std::string(disconnected_error));
    // The loudest (the later one on a tie) takes over only when more than twice as loud.
    std::size_t loudest = 0;
    for (std::size_t i = 1; i < m_list.size(); ++i)
        if (m_list[i].level >= m_list[loudest].level)
            loudest = i;
    std::size_t current = std::min(m_current, m_list.size() - 1);
    if (loudest != current && m_list[loudest].level > 2 * m_list[current].level) {
        m_log(fmt::format("voice: listening on microphone {}", loudest));
        current = loudest;
    }
    m_current = current;
    return chunk;
}

}  // namespace pimu::voice
