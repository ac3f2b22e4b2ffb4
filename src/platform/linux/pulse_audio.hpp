// The sound system through PulseAudio's client library (PipeWire serves the same protocol): the
// microphones (sources that are not the monitor of an output), their record streams, and the
// volume of the default output. One connection on a threaded main loop of its own; it is made
// again when the sound server went away. Any thread may call it.
#pragma once

#include <memory>

#include "platform/audio.hpp"

namespace pimu::platform::pulse {

class PulseAudio : public AudioInput, public OutputVolume {
public:
    PulseAudio();
    ~PulseAudio() override;
    PulseAudio(const PulseAudio&) = delete;
    PulseAudio& operator=(const PulseAudio&) = delete;

    [[nodiscard]] std::expected<std::vector<AudioDevice>, std::string> input_devices() override;
    [[nodiscard]] std::expected<AudioDevice, std::string> default_input() override;
    [[nodiscard]] std::expected<InputConfig, std::string> input_config(const AudioDevice& device) override;
    [[nodiscard]] std::expected<std::unique_ptr<AudioStream>, StreamError> open_input(
        const AudioDevice& device, const InputConfig& config, InputCallbacks callbacks) override;

    [[nodiscard]] std::optional<unsigned> volume() override;
    bool set_volume(unsigned percent) override;

    class Impl;

private:
    std::shared_ptr<Impl> m_impl;
};

}  // namespace pimu::platform::pulse
