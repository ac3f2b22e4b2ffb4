// What voice mode needs of the desktop's sound system: the microphones, their streams, and the
// volume of the speakers. The Linux layer is PulseAudio's client library (PipeWire serves the same
// protocol); tests give a layer of their own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pimu::platform {

// The sample formats a microphone stream may deliver; the others are refused by name.
enum class SampleFormat { Float32, Int32, Int16, Other };

struct AudioDevice {
    // Unique on the system; two devices with the same name count as one.
    std::string name;
    // For people: what the log shows.
    std::string description;
};

// A device's own input configuration.
struct InputConfig {
    SampleFormat format = SampleFormat::Float32;
    // The format's short name, for the refusal of one the streams do not take.
    std::string format_name;
    unsigned channels = 1;
    std::uint32_t rate = 16000;
};

// Called on the sound system's thread: `data` with the interleaved samples of the configured
// format (`bytes` long), `error` once when the stream failed or its device went away.
struct InputCallbacks {
    std::function<void(const void* data, std::size_t bytes)> data;
    std::function<void(const std::string& error)> error;
};

// A running input stream; it stops, and its callbacks end, when it is destroyed.
class AudioStream {
public:
    virtual ~AudioStream() = default;
    // Asks for the data in blocks of about this length: each block wakes the sound system's
    // thread, so a listener with nothing urgent takes fewer, longer ones. A hint; the default
    // ignores it.
    virtual void set_block(std::chrono::milliseconds /*length*/) {}
};

struct StreamError {
    enum class Stage { Build, Start } stage;
    std::string text;
};

// May be called from any thread.
class AudioInput {
public:
    virtual ~AudioInput() = default;
    // The devices that capture sound, in the system's order; the monitors of outputs are not
    // among them (voice mode would hear its own answers).
    [[nodiscard]] virtual std::expected<std::vector<AudioDevice>, std::string> input_devices() = 0;
    [[nodiscard]] virtual std::expected<AudioDevice, std::string> default_input() = 0;
    [[nodiscard]] virtual std::expected<InputConfig, std::string> input_config(const AudioDevice& device) = 0;
    // Builds and starts a stream in `config`'s format.
    [[nodiscard]] virtual std::expected<std::unique_ptr<AudioStream>, StreamError> open_input(
        const AudioDevice& device, const InputConfig& config, InputCallbacks callbacks) = 0;
};

// The volume of the default output, in percent (0 to 100 and above when amplified).
class OutputVolume {
public:
    virtual ~OutputVolume() = default;
    // Nothing when it cannot be read.
    [[nodiscard]] virtual std::optional<unsigned> volume() = 0;
    virtual bool set_volume(unsigned percent) = 0;
};

}  // namespace pimu::platform
