/*
 * Joins the cloud voice and the system voice into one Speech, registers it as a state of the
 * application, and lets the page commands look it up there on each call. install_speech has to run
 * before voice_speak or voice_speak_append, which otherwise return an error to the page. The
 * commands answer as soon as the text is handed over; the speaking itself goes on in Speech's own
 * threads.
 */
#include "voice/speech_commands.hpp"

#include <nlohmann/json.hpp>

#include "core/data_dir.hpp"
#include "pages/events.hpp"
#include "voice/server.hpp"

namespace pimu::voice {

namespace {

// A body needs the speech output the start-up registered; without it there is nothing to speak with.
std::expected<std::shared_ptr<Speech>, std::string> speech_of(const commands::Call& call) {
    if (auto speech = call.app().state<Speech>())
        return speech;
    return std::unexpected(std::string("voice output isn't running"));
}

}  // namespace

std::filesystem::path speech_tmp_dir(const std::filesystem::path& data_dir) {
    return models_dir(data_dir) / "tmp";
}

std::shared_ptr<Speech> install_speech(const App& app, SpeechSetup setup) {
    auto cloud = std::make_shared<sarvam::CloudVoice>(app.weak(), setup.cloud);
    auto system = std::make_shared<SystemVoice>(setup.programs);
    // Each closure shares ownership of its voice, so a speaking thread that still holds the Speech
    // can go on using both voices.
    Voices voices{
        [cloud] { return cloud->available(); },
        [cloud](const std::string& text) { return cloud->fetch(text); },
        [system](const std::string& text, const std::filesystem::path& wav) { return system->start_render(text, wav); },
        [system](const std::filesystem::path& wav) { return system->play(wav); },
        [system](const std::string& text) { return system->speak_direct(text); },
    };
    // The events reach the application only while it lives: the speech output is one of its states.
    SpeechEmit emit = [weak = app.weak()](std::string_view event, const json::Json& payload) {
        // A strong handle here would close a cycle from the application through Speech and this
        // closure back to the application.
        if (auto live = weak.lock())
            (void)events::emit_to(live->shell(), "island", event, payload);
    };
    const auto data = setup.data_dir.empty() ? data_dir() : setup.data_dir;
    auto speech = Speech::make(std::move(voices), speech_tmp_dir(data), std::move(emit), setup.timing);
    app.states().manage(cloud);
    app.states().manage(speech);
    return speech;
}

commands::Result voice_speak(commands::Call& call) {
    auto speech = speech_of(call);
    if (!speech)
        return std::unexpected(speech.error());
    (*speech)->speak(call.text("text"));
    return commands::Output::null();
}

// An empty piece with `last` set is passed on too, since it marks the end of the streamed answer.
commands::Result voice_speak_append(commands::Call& call) {
    auto speech = speech_of(call);
    if (!speech)
        return std::unexpected(speech.error());
    (*speech)->speak_append(call.text("text"), call.boolean("last"));
    return commands::Output::null();
}

commands::Result voice_stop_speaking(commands::Call& call) {
    // With no speech output registered there is nothing to silence, so this succeeds where the
    // speaking commands fail.
    if (auto speech = call.app().state<Speech>())
        speech->stop_speaking();
    return commands::Output::null();
}

}  // namespace pimu::voice
