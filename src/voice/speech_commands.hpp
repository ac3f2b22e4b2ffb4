// The application's speech output, built from the cloud voice and the system voice, and the three
// page commands that drive it: voice_speak, voice_speak_append and voice_stop_speaking.
#pragma once

#include <filesystem>
#include <memory>

#include "core/app_handle.hpp"
#include "pages/commands.hpp"
#include "voice/sarvam.hpp"
#include "voice/speech.hpp"
#include "voice/system_voice.hpp"

namespace pimu::voice {

// What the speech output of one application is made of; the defaults are the product's.
struct SpeechSetup {
    std::filesystem::path data_dir;  // empty: the data folder
    SystemVoicePrograms programs;
    SpeechTiming timing;
    sarvam::Timing cloud;
};

// The folder rendered speech is written to: "tmp" inside the models folder.
[[nodiscard]] std::filesystem::path speech_tmp_dir(const std::filesystem::path& data_dir);

// Builds the speech output (its cloud voice a managed state beside it), with its events going to
// the island, and registers it.
std::shared_ptr<Speech> install_speech(const App& app, SpeechSetup setup = {});

commands::Result voice_speak(commands::Call& call);
commands::Result voice_speak_append(commands::Call& call);
commands::Result voice_stop_speaking(commands::Call& call);

}  // namespace pimu::voice
