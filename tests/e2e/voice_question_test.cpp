// A spoken question answered aloud by the real program, under Xvfb with openbox in a temporary
// HOME: a private PulseAudio server gives it a virtual microphone and a null sink as its speakers;
// espeak-ng (Klatt voice) speaks "hey pimu" and "what time is it" into the microphone; the stand-in
// speech servers recognise them with pocketsphinx; the island takes the question through its
// heard-question flow to the chat, whose loopback Messages API answers; the answer is spoken by the
// system voice into the speakers, whose monitor the test records and measures with sox.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/island_chat_driver.hpp"
#include "e2e/keyring_desktop.hpp"
#include "support/fake_cli.hpp"
#include "support/pulse_server.hpp"
#include "support/sound_measure.hpp"
#include "support/tree_paths.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using pimu::test::Program;
using pimu::test::read_text;
using pimu::test::run_tool;
using pimu::test::StandIn;
using pimu::test::wait_until;
using pimu::test::write_text;

namespace {

const fs::path program_path = fs::path(pimu::test::binary_dir()) / "pimu";

}  // namespace

class VoiceQuestion : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto tool = pimu::test::KeyringDesktop::missing_tool(
                {"node", "pulseaudio", "pactl", "paplay", "parecord", "espeak-ng", "sox"});
            !tool.empty())
            GTEST_SKIP() << tool << " is not installed (scripts/install-deps installs it)";
        desktop.emplace();
        ASSERT_EQ(desktop->error(), "");
        home = &desktop->home();
        cli.emplace(*home, "whisper-cli", "whisper_cli.py");
        server.emplace(*home, "whisper-server", "whisper_server.py");
        pulse.emplace(home->path() / "pulse");
    }
    void TearDown() override {
        program.reset();
        recorder.reset();
        pulse.reset();
        server.reset();
        cli.reset();
        desktop.reset();
    }

    // Speaks the words into the microphone's feed, at the pace of real audio.
    void say(const std::string& words) const {
        fs::path wav = home->path() / "said.wav";
        pimu::test::run_checked("espeak-ng", {"-v", "en-us+klatt4", "-w", wav.string(), "--", words});
        pimu::test::run_checked("paplay", {"--device=mic_feed", wav.string()});
    }
    [[nodiscard]] std::string log() const { return read_text(home->data() / "pimu.log"); }
    [[nodiscard]] bool log_has(const std::string& text, std::chrono::milliseconds limit) const {
        return wait_until([&] { return log().find(text) != std::string::npos; }, limit);
    }

    std::optional<pimu::test::KeyringDesktop> desktop;
    const pimu::test::TempHome* home = nullptr;
    std::optional<pimu::test::FakeCli> cli, server;
    std::optional<pimu::test::PulseServer> pulse;
    std::optional<Program> recorder, program;
};

TEST_F(VoiceQuestion, ASpokenQuestionIsAnsweredAloud) {
    const std::string answer = "It is twelve o'clock.";
    for (const char* file : {"ggml-tiny.en.bin", "ggml-base.bin"})
        write_text(home->data() / "voice" / file, "model");
    const Json phrases = {"hey pimu", "what time is it", "hey pimu what time is it"};
    server->scenario({{"ggml-base.bin", {{"mode", "pocketsphinx"}, {"phrases", phrases}}},
                      {"ggml-tiny.en.bin", {{"mode", "pocketsphinx"}, {"phrases", phrases}}}});
    pulse->load_microphone("pimu_mic", "mic_feed");

    StandIn api(home->path(), "fake_messages_api.mjs", {"unused"}, {{"ANSWER_TEXT", answer}});
    ASSERT_TRUE(api.listening()) << api.log();
    write_text(home->data() / "secrets.json", Json{{"anthropic-api-key", "sk-ant-voice-question"}}.dump());
    ::chmod((home->data() / "secrets.json").c_str(), 0600);
    // The pages' own sounds off: the speakers play the spoken answer alone.
    write_text(home->data() / "settings.json",
               Json{{"chatProvider", "anthropic"}, {"voiceEnabled", true}, {"soundEnabled", false}}.dump());

    // Everything the speakers play from here on.
    fs::path recording = home->path() / "speakers.wav";
    recorder.emplace(std::vector<std::string>{"parecord", "--device=speakers.monitor", "--latency-msec=20",
                                              "--file-format=wav", recording.string()},
                     home->path() / "parecord.log");
    ASSERT_TRUE(wait_until([] { return !run_tool({"pactl", "list", "short", "source-outputs"}).empty(); }, 30s));

    program.emplace(
        std::vector<std::string>{program_path.string()},
        Program::Options{.output = home->path() / "pimu.out", .env = {{"NIMBAR_ANTHROPIC_BASE_URL", api.address()}}});
    ASSERT_FALSE(pimu::test::visible_window("^Pimu$", 120s).empty()) << read_text(home->path() / "pimu.out");
    ASSERT_TRUE(log_has("voice: microphone", 120s)) << log();

    // The wake words, again until heard: the speech servers start beside the first run.
    ASSERT_TRUE(wait_until(
        [&] {
            say("hey pimu");
            return log_has("wake=yes", 20s);
        },
        180s))
        << log();
    say("what time is it");
    ASSERT_TRUE(api.log_has("time is it", 120s)) << api.log() << log();

    // The answer is spoken: the system voice's player plays into the speakers, and ends.
    ASSERT_TRUE(wait_until([&] { return pulse->speakers_streams("paplay") > 0; }, 120s)) << log();
    ASSERT_TRUE(wait_until([&] { return pulse->speakers_streams("paplay") == 0; }, 120s)) << log();
    recorder->end();  // parecord finishes the file on SIGTERM
    recorder.reset();

    EXPECT_GT(pimu::test::peak_amplitude(recording), 0.1);
    // The answer, at 185 words per minute, and nothing else.
    double spoken = pimu::test::voiced_seconds(recording);
    EXPECT_GT(spoken, 0.8) << "seconds of speech";
    EXPECT_LT(spoken, 5.0) << "seconds of speech";
}
