// Speech that is really heard: espeak-ng renders the answer, paplay plays it into a null sink of a
// private PulseAudio server the test starts, and parecord records that sink's monitor; sox then
// measures what was recorded against the file that was rendered.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "core/app_handle.hpp"
#include "core/runtime.hpp"
#include "platform/headless/shell.hpp"
#include "support/env_scope.hpp"
#include "support/program.hpp"
#include "support/sound_measure.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"
#include "voice/speech_commands.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace pimu::voice {
namespace {

using test::sox_figure;
using test::sox_report;
using test::voiced_seconds;

class SpokenAloud : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::on_path("pulseaudio") || !test::on_path("espeak-ng") || !test::on_path("paplay") ||
            !test::on_path("parecord") || !test::on_path("sox"))
            GTEST_SKIP() << "needs pulseaudio, pulseaudio-utils, espeak-ng and sox";
        const fs::path run = home.path() / "pulse";
        fs::create_directories(run);
        const fs::path socket = run / "native";
        test::write_text(run / "test.pa", "load-module module-native-protocol-unix socket=" + socket.string() +
                                              " auth-anonymous=1\n"
                                              "load-module module-null-sink sink_name=speech\n"
                                              "set-default-sink speech\n");
        env.set("XDG_RUNTIME_DIR", run.string());
        env.set("PULSE_SERVER", "unix:" + socket.string());
        server.emplace(
            std::vector<std::string>{"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                                     "-F", (run / "test.pa").string(), "--log-target=stderr"},
            home.path() / "pulseaudio.log");
        ASSERT_TRUE(test::wait_until(
            [] {
                int status = -1;
                (void)test::run_tool({"pactl", "info"}, &status);
                return status == 0;
            },
            30s))
            << test::read_text(home.path() / "pulseaudio.log");
        shell.add_window("island");
        SpeechSetup setup;
        setup.data_dir = home.data();
        speech = install_speech(app, setup);
    }
    void TearDown() override {
        if (speech) {
            speech->stop_speaking();
            EXPECT_TRUE(speech->wait_idle(30s));
        }
        recorder.reset();
        states->clear();
        server.reset();  // ended (SIGTERM, then SIGKILL) even when the test failed
    }

    // Records the null sink's monitor until stop_recording(). A short capture latency: what is still
    // in flight when recording stops is lost, and parecord's default holds about two seconds.
    void start_recording() {
        recorder.emplace(std::vector<std::string>{"parecord", "--device=speech.monitor", "--latency-msec=20",
                                                  "--file-format=wav", recording.string()},
                         home.path() / "parecord.log");
        ASSERT_TRUE(test::wait_until(
            [] {
                return !test::run_tool({"pactl", "list", "short", "source-outputs"}).empty();
            },
            30s));
    }
    void stop_recording() {
        recorder->end();  // parecord finishes the file on SIGTERM
        recorder.reset();
    }
    [[nodiscard]] std::size_t events(std::string_view name) const {
        std::size_t n = 0;
        for (const auto& e : shell.events())
            n += e.event == name && e.target == "island" ? 1 : 0;
        return n;
    }
    [[nodiscard]] fs::path rendered() const {
        for (const auto& entry : fs::directory_iterator(speech_tmp_dir(home.data())))
            if (entry.path().filename().string().starts_with("mac"))
                return entry.path();
        return {};
    }

    test::TempHome home;
    test::EnvScope env;
    std::optional<test::Program> server;
    std::optional<test::Program> recorder;
    fs::path recording = home.path() / "heard.wav";
    platform::headless::Shell shell;
    runtime::Runtime runtime;
    std::shared_ptr<States> states = std::make_shared<States>();
    App app{shell, runtime, states};
    std::shared_ptr<Speech> speech;
};

TEST_F(SpokenAloud, TheRenderedAnswerIsPlayedWhole) {
    start_recording();
    speech->speak("Good morning. Your **build** passed, and the [report](https://example.test) is ready.");
    ASSERT_TRUE(test::wait_until([&] { return events("voice-spoken") == 1; }, 60s));
    stop_recording();

    // The system voice's file: 16-bit mono at 22,050 Hz, as the envelope assumes.
    const fs::path wav = rendered();
    ASSERT_FALSE(wav.empty());
    EXPECT_EQ(test::run_tool({"soxi", "-r", wav.string()}), "22050\n");
    EXPECT_EQ(test::run_tool({"soxi", "-c", wav.string()}), "1\n");
    const double rendered_seconds = std::stod(test::run_tool({"soxi", "-D", wav.string()}));
    ASSERT_GT(rendered_seconds, 2.0);
    EXPECT_EQ(events("voice-envelope"), 1U);

    // One envelope frame per 33 ms of the file.
    std::optional<nlohmann::json> envelope;
    for (const auto& e : shell.events())
        if (e.event == "voice-envelope")
            envelope = nlohmann::json::parse(e.payload_json);
    ASSERT_TRUE(envelope);
    EXPECT_EQ((*envelope)["frameMs"], 33);
    const auto samples = std::stoul(test::run_tool({"soxi", "-s", wav.string()}));
    EXPECT_EQ((*envelope)["frames"].size(), (samples + 726) / 727);

    // What the sink played: real sound, about as long as the speech in the rendering. A loaded
    // machine may lose a little at the stream's edges; it never adds sound.
    auto stat = sox_report({"sox", recording.string(), "-n", "stat"});
    EXPECT_GT(sox_figure(stat, "Maximum amplitude"), 0.1) << stat;
    const double spoken = voiced_seconds(wav);
    const double heard = voiced_seconds(recording);
    EXPECT_GT(heard, spoken * 0.6) << "heard " << heard << " s of " << spoken << " s";
    EXPECT_LT(heard, spoken + 0.5) << "heard " << heard << " s of " << spoken << " s";
    EXPECT_FALSE(speech->speaking());
}

TEST_F(SpokenAloud, StoppingSilencesTheSinkAtOnce) {
    std::string answer;
    for (int i = 0; i < 6; ++i)
        answer += "This answer goes on for quite a while so that there is time to interrupt it. ";
    start_recording();
    speech->speak(answer);
    // The rendered file is about to play (its envelope goes out first), then its stream reaches
    // the server: the answer is being heard.
    ASSERT_TRUE(test::wait_until([&] { return events("voice-envelope") == 1; }, 60s)) << events("voice-spoken");
    ASSERT_TRUE(test::wait_until(
        [] {
            return !test::run_tool({"pactl", "list", "short", "sink-inputs"}).empty();
        },
        60s));
    EXPECT_TRUE(speech->speaking());
    speech->stop_speaking();
    ASSERT_TRUE(test::wait_until([&] { return events("voice-spoken") == 1; }, 30s));
    ASSERT_TRUE(test::wait_until(
        [] {
            return test::run_tool({"pactl", "list", "short", "sink-inputs"}).empty();
        },
        30s));
    stop_recording();
    const fs::path wav = rendered();
    ASSERT_FALSE(wav.empty());
    const double rendered_seconds = std::stod(test::run_tool({"soxi", "-D", wav.string()}));
    ASSERT_GT(rendered_seconds, 20.0);
    // Whatever had played when the stop came, far less than the answer was heard.
    EXPECT_LT(voiced_seconds(recording), rendered_seconds / 2);
    EXPECT_EQ(events("voice-spoken"), 1U);
}

}  // namespace
}  // namespace pimu::voice
