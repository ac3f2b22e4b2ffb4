/*
 * Turns the raw audio of several input devices into one stream of mono 16 kHz samples and chooses
 * which device supplies it. The stream callbacks convert each delivery to floats, append them to
 * their Capture's buffer under its mutex and raise the shared Arrival. The listening thread sleeps
 * on that Arrival, then calls next_chunk, which drains each live microphone through down-mix,
 * resampling and loudness smoothing. A callback failure only clears the alive flag; the list
 * itself changes on the listening thread, so it needs no lock.
 */
#include "voice/microphone.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

namespace pimu::voice {

namespace {

// Appends to `out` and scales integers to about -1 to 1: for Int16, -32768 becomes -1.0 and 16384
// becomes 0.5. Trailing bytes that don't fill a whole T are dropped.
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

void Arrival::notify() {
    {
        std::lock_guard lock(m_mutex);
        m_pending = true;
    }
    m_arrived.notify_one();
}

// Several notifications before a wait collapse into one, and one raised while nobody waits is kept
// in the flag, so no delivery is slept through. The answer is the flag's value even when `until`
// has already passed.
bool Arrival::wait_until(std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(m_mutex);
    bool arrived = m_arrived.wait_until(lock, until, [&] { return m_pending; });
    m_pending = false;
    return arrived;
}

void on_microphone_data(Capture& capture, platform::SampleFormat format, const void* data, std::size_t bytes) {
    // Leaves before the lock, so unsupported data neither changes the buffer nor wakes the loop.
    if (format == platform::SampleFormat::Other)
        return;
    {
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
                break;
        }
        // The cap counts interleaved samples, so more channels mean less time kept: 192,000
        // samples are 4 s of mono at 48 kHz but 2 s of stereo.
        if (buffer.size() > microphone_buffer_cap)
            buffer.erase(buffer.begin(), buffer.end() - static_cast<std::ptrdiff_t>(microphone_buffer_cap));
    }
    // Signalled after the buffer's lock is released, so the woken thread finds the samples in
    // place and doesn't block on this callback, and the two mutexes are never held together here.
    if (capture.arrival)
        capture.arrival->notify();
}

void on_microphone_error(Capture& capture, const std::string& error, const std::function<void(std::string)>& log) {
    log(fmt::format("voice: microphone error: {}", error));
    // Cleared before the notification: the loop it wakes must already see the microphone as dead.
    capture.alive.store(false);
    if (capture.arrival)
        capture.arrival->notify();  // the loop drops it now rather than after its silent wait
}

void down_mix(std::span<const float> samples, unsigned channels, std::vector<float>& out) {
    out.clear();
    if (channels <= 1) {
        out.assign(samples.begin(), samples.end());
        return;
    }
    out.reserve(samples.size() / channels + 1);
    for (std::size_t i = 0; i < samples.size(); i += channels) {
        // The last frame may be short: 5 samples in 2 channels give means over 2, 2 and 1 samples,
        // never reading past the end.
        std::size_t n = std::min<std::size_t>(channels, samples.size() - i);
        float sum = 0;
        for (std::size_t c = 0; c < n; ++c)
            sum += samples[i + c];
        out.push_back(sum / static_cast<float>(n));
    }
}

std::vector<float> down_mix(std::span<const float> samples, unsigned channels) {
    std::vector<float> out;
    down_mix(samples, channels, out);
    return out;
}

// Position p lies between input samples p-1 and p, with `last_sample` standing in for the one
// before the block, so interpolation runs across block borders without a jump. Both carried values
// must belong to one stream and be passed to each call in order.
void resample(std::span<const float> mono, std::uint32_t rate, double& phase, float& last_sample,
              std::vector<float>& out) {
    out.clear();
    if (rate == loop_rate || mono.empty()) {
        out.assign(mono.begin(), mono.end());
        return;
    }
    // Input samples per output sample. At 48 kHz it is 3: a block of 4 samples from phase 0 gives
    // outputs at p = 0 and 3, which are `last_sample` and mono[2].
    const double step = static_cast<double>(rate) / loop_rate;
    const double n = static_cast<double>(mono.size());
    out.reserve(static_cast<std::size_t>(n / step) + 2);
    double p = phase;
    for (; p < n; p += step) {
        double whole = std::floor(p);
        auto i = static_cast<std::size_t>(whole);
        float a = i < 1 ? last_sample : mono[i - 1];
        float b = mono[i];
        out.push_back(a + (b - a) * static_cast<float>(p - whole));
    }
    // The first unused position, counted from the start of the next block. In the 48 kHz example p
    // ends at 6, so the next block of samples starts at 6 - 4 = 2.
    phase = p - n;
    last_sample = mono.back();
}

std::vector<float> resample(std::span<const float> mono, std::uint32_t rate, double& phase, float& last_sample) {
    std::vector<float> out;
    resample(mono, rate, phase, last_sample, out);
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

// The lock covers only the swap, so conversion never holds up the callback. The result views
// `raw`, `mono` or `out`, whichever the last needed step wrote, which is why the next drain
// invalidates it.
std::span<const float> drain(Microphone& microphone) {
    // The two vectors trade places, each keeping its capacity: neither side allocates once both
    // have grown to a tick's worth.
    microphone.raw.clear();
    {
        std::lock_guard lock(microphone.capture->mutex);
        microphone.raw.swap(microphone.capture->buffer);
    }
    std::span<const float> mono = microphone.raw;
    if (microphone.channels > 1) {
        down_mix(microphone.raw, microphone.channels, microphone.mono);
        mono = microphone.mono;
    }
    if (microphone.rate != loop_rate && !mono.empty()) {
        resample(mono, microphone.rate, microphone.phase, microphone.last_sample, microphone.out);
        mono = microphone.out;
    }
    // A drain without samples leaves the level as it was rather than counting as silence.
    if (!mono.empty()) {
        // 0.97 of the old level per 30 ms: a drain of several ticks' audio (longer blocks, a
        // long transcription) counts as that many ticks of its loudness, so that the level
        // follows the room at the same pace however the audio arrives.
        float keep = std::pow(0.97F, static_cast<float>(mono.size()) / static_cast<float>(level_samples));
        microphone.level = microphone.level * keep + rms(mono) * (1.0F - keep);
    }
    return mono;
}

std::expected<Microphone, std::string> open_microphone(platform::AudioInput& input, const platform::AudioDevice& device,
                                                       std::function<void(std::string)> log,
                                                       std::shared_ptr<Arrival> arrival) {
    auto config = input.input_config(device);
    if (!config)
        return std::unexpected(fmt::format("The microphone didn't open: {}", config.error()));
    if (config->format == platform::SampleFormat::Other)
        return std::unexpected(fmt::format("Unsupported microphone format {}.", config->format_name));
    Microphone mic;
    mic.name = device.name;
    mic.channels = std::max(1U, config->channels);
    mic.rate = config->rate;
    // Set before the stream opens, because the callbacks read this pointer without a lock on
    // another thread.
    mic.capture->arrival = std::move(arrival);
    auto format = config->format;
    // Each callback holds its own reference to the Capture, not to the Microphone, which is moved
    // on return and again within the list.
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
    // Noted before the devices are listed, so a failed listing also waits for the next periodic
    // check instead of being retried on every tick.
    m_checked = now;
    auto devices = m_input.input_devices();
    if (!devices)
        return;  // the list stays as it was
    for (const auto& device : *devices) {
        if (device.name.empty())
            continue;
        // The name identifies a device. One that failed to open isn't in the list, so each later
        // check tries it again.
        bool known =
            std::any_of(m_list.begin(), m_list.end(), [&](const Microphone& m) { return m.name == device.name; });
        if (known)
            continue;
        auto mic = open_microphone(m_input, device, m_log, m_arrival);
        if (!mic) {
            m_log(fmt::format("voice: a microphone didn't open: {}", mic.error()));
            continue;
        }
        if (m_block)
            mic->stream->set_block(*m_block);
        // The size before the insertion is the index the microphone gets, the same number that
        // "listening on microphone" logs.
        m_log(fmt::format("voice: microphone {} open, {} Hz, {} channels", m_list.size(), mic->rate, mic->channels));
        m_list.push_back(std::move(*mic));
    }
}

// Compares no names with the open list, unlike open_all, so it is meant for when that opened
// nothing.
std::expected<void, std::string> Microphones::open_default() {
    auto device = m_input.default_input();
    if (!device)
        return std::unexpected(std::string("No microphone found."));
    auto mic = open_microphone(m_input, *device, m_log, m_arrival);
    if (!mic)
        return std::unexpected(mic.error());
    if (m_block)
        mic->stream->set_block(*m_block);
    m_log(fmt::format("voice: microphone {} open, {} Hz, {} channels", m_list.size(), mic->rate, mic->channels));
    m_list.push_back(std::move(*mic));
    return {};
}

void Microphones::set_block(std::chrono::milliseconds length) {
    // Repeating the same length costs nothing, so this can be called on each tick. Before the
    // first call m_block is empty and equals no length.
    if (m_block == length)
        return;
    m_block = length;
    for (auto& mic : m_list)
        if (mic.stream)
            mic.stream->set_block(length);
}

std::expected<std::span<const float>, std::string> Microphones::next_chunk(Clock::time_point now) {
    // The cast drops fractions, so the check comes once 10 full seconds have passed: 9.9 s counts
    // as 9.
    if (std::chrono::duration_cast<std::chrono::seconds>(now - m_checked).count() > 9)
        open_all(now);
    if (m_list.empty())
        return std::unexpected(std::string(disconnected_error));
    std::span<const float> chunk;
    // The microphones that aren't current are drained too: their levels must stay comparable, and
    // their buffers would otherwise fill with old audio.
    for (std::size_t i = 0; i < m_list.size();) {
        if (!m_list[i].capture->alive.load()) {
            m_list.erase(m_list.begin() + static_cast<std::ptrdiff_t>(i));
            // Erasing moves later entries down. With microphone 2 current and 0 removed, the index
            // becomes 1 and still means the same device. `i` stays put, since the next entry now
            // sits there.
            if (m_current >= i && m_current > 0)
                --m_current;
            continue;
        }
        auto samples = drain(m_list[i]);
        if (i == m_current)
            chunk = samples;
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
    // The factor of two keeps the choice from flickering between similar levels: against 0.02, a
    // level of 0.03 changes nothing and 0.05 takes over.
    if (loudest != current && m_list[loudest].level > 2 * m_list[current].level) {
        m_log(fmt::format("voice: listening on microphone {}", loudest));
        current = loudest;
    }
    // A switch counts from the next call on; `chunk` was taken before the levels were compared.
    m_current = current;
    return chunk;
}

}  // namespace pimu::voice
