// Voice mode's start, stop and restarts over an in-memory sound system, with a stand-in speech
// engine on PATH so that it is ready; and the answer of voice_status.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/app_handle.hpp"
#include "core/runtime.hpp"
#include "pages/commands.hpp"
#include "platform/headless/shell.hpp"
#include "support/fake_cli.hpp"
#include "support/memory_audio.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"
#include "voice/server.hpp"
#include "voice/voice.hpp"
#include "voice/voice_commands.hpp"

namespace pimu::voice {
namespace {

using namespace std::chrono_literals;

// Drives Mode over in-memory microphones and judges it by the voice-state events and log lines it
// produces. parts() points Mode's callbacks at a Seen, whose mutex is needed because they run on
// Mode's threads while the test reads. Tests make the engine ready, switch voice mode on or off,
// poll with wait_until and then compare the whole list of states, so an extra or missing change
// fails as well. The last two tests check the same flags through the page commands and through
// status_json.
struct Seen {
    std::mutex mutex;
    std::vector<std::string> states;
    std::vector<std::string> log;
    std::vector<std::string> copy_states() {
        std::lock_guard lock(mutex);
        return states;
    }
    std::size_t count_log(const std::string& line) {
        std::lock_guard lock(mutex);
        return std::count(log.begin(), log.end(), line);
    }
};

class VoiceMode : public ::testing::Test {
protected:
    test::TempHome home;
    std::shared_ptr<test::MemoryAudio> audio = std::make_shared<test::MemoryAudio>();
    Seen seen;
    // Mode's callbacks and stop pointer refer to these fixture members. Each test keeps its Mode
    // in a local, which is gone before the fixture is.
    std::atomic<bool> stop{false};

    // Writes only the two model files, with placeholder content. The program comes from the
    // FakeCli a test creates, and ready() needs both.
    void install_engine() {
        for (auto file : {tiny_model.file, base_model.file})
            test::write_text(home.data() / "voice" / file, "model");
    }
    // The tick sets how soon a run notices a change, so a test can slow it down to widen that gap.
    // The back-off is cut to 1 ms so that retries take next to no time.
    ModeParts parts(std::chrono::milliseconds tick = 30ms) {
        ModeParts p;
        p.data_dir = home.data();
        p.input = audio;
        p.to_island = [](std::string_view, const Json&) {};
        p.to_all = [this](std::string_view e, const Json& payload) {
            std::lock_guard lock(seen.mutex);
            // Keeps the payload as JSON text, so the states read "true" and "false"; other events
            // are dropped.
            if (e == "voice-state")
                seen.states.push_back(payload.dump());
        };
        p.log = [this](std::string l) {
            std::lock_guard lock(seen.mutex);
            seen.log.push_back(std::move(l));
        };
        p.stop = &stop;
        p.timing.loop.tick = tick;
        p.timing.back_off_unit = 1ms;
        p.timing.back_off_poll = 1ms;
        return p;
    }
};

TEST_F(VoiceMode, DoesNotStartWithoutTheSpeechEngine) {
    Mode mode(parts());
    EXPECT_FALSE(mode.ready());
    mode.set_enabled(true);
    // Switching on while not ready is refused quietly: nothing runs and no state is sent.
    EXPECT_FALSE(mode.flags().running.load());
    EXPECT_TRUE(seen.copy_states().empty());
    // The models alone are not enough either.
    install_engine();
    EXPECT_FALSE(mode.ready());
}

TEST_F(VoiceMode, FailedRunsAreRetriedAndGivenUpAfterTheSixth) {
    test::FakeCli engine{home, "whisper-cli", "whisper_cli.py"};
    install_engine();
    Mode mode(parts());
    ASSERT_TRUE(mode.ready());
    mode.set_enabled(true);
    // No microphone was added, so every run fails. The retries in between send no state: six
    // failures still give one "true" at the start and one "false" at the end.
    ASSERT_TRUE(test::wait_until([&] { return seen.copy_states().size() == 2; }, 30s));
    EXPECT_EQ(seen.copy_states(), (std::vector<std::string>{"true", "false"}));
    EXPECT_EQ(seen.count_log("voice: No microphone found."), 6U);
    EXPECT_FALSE(mode.flags().running.load());
}

TEST_F(VoiceMode, ARunRecoversWhenAMicrophoneAppears) {
    test::FakeCli engine{home, "whisper-cli", "whisper_cli.py"};
    install_engine();
    auto p = parts();
    p.timing.back_off_unit = 100ms;  // 0.4 s, 0.8 s, ... between the tries
    Mode mode(std::move(p));
    mode.set_enabled(true);
    // Waiting for the first failure puts the new microphone between two tries, so it is a retry
    // that finds it.
    ASSERT_TRUE(test::wait_until([&] { return seen.count_log("voice: No microphone found.") == 1; }, 30s));
    audio->add({"mic", {platform::SampleFormat::Float32, "float32le", 1, 16'000}});
    ASSERT_TRUE(test::wait_until([&] { return audio->open_streams("mic") == 1; }, 30s));
    EXPECT_TRUE(mode.flags().running.load());
    // Still a single "true": to the pages, the failed try and the recovery are one unbroken run.
    EXPECT_EQ(seen.copy_states(), std::vector<std::string>{"true"});
}

TEST_F(VoiceMode, SwitchingOnWhileTheLastRunStopsStartsItAgain) {
    test::FakeCli engine{home, "whisper-cli", "whisper_cli.py"};
    install_engine();
    audio->add({"mic", {platform::SampleFormat::Float32, "float32le", 1, 16'000}});
    Mode mode(parts(400ms));  // a slow tick: the run takes a while to notice the stop
    mode.set_enabled(true);
    ASSERT_TRUE(test::wait_until([&] { return audio->open_streams("mic") == 1; }, 30s));
    // Both calls land while the old run is still stopping. The new start must not be lost, and the
    // "false" of the old run must still come before the second "true".
    mode.set_enabled(false);
    mode.set_enabled(true);
    ASSERT_TRUE(test::wait_until([&] { return seen.copy_states().size() == 3; }, 30s));
    EXPECT_EQ(seen.copy_states(), (std::vector<std::string>{"true", "false", "true"}));
    EXPECT_TRUE(mode.flags().running.load());
    // A second opening proves that a new run began, not that the old one carried on.
    ASSERT_TRUE(test::wait_until([&] { return audio->opened_total() == 2; }, 30s));

    // Off, then on and off again before the run noticed: it stays off.
    mode.set_enabled(false);
    mode.set_enabled(true);
    mode.set_enabled(false);
    ASSERT_TRUE(test::wait_until([&] { return !mode.flags().running.load(); }, 30s));
    EXPECT_EQ(seen.copy_states(), (std::vector<std::string>{"true", "false", "true", "false"}));
}

// The microphones are asked for long blocks while the loop waits for the wake words, and for a
// tick's worth while it listens closely (here: the monitor is on).
TEST_F(VoiceMode, TheLoopAsksForLongBlocksOnlyWhileItWaitsForTheWakeWords) {
    test::FakeCli engine{home, "whisper-cli", "whisper_cli.py"};
    install_engine();
    audio->add({"mic", {platform::SampleFormat::Float32, "float32le", 1, 16'000}});
    Mode mode(parts());
    mode.set_enabled(true);
    ASSERT_TRUE(test::wait_until([&] { return audio->open_streams("mic") == 1; }, 30s));
    // 480 samples at 16,000 a second are 30 ms, one tick of audio, and quiet so that the loop has
    // nothing to react to.
    const std::vector<float> room(480, 0.001F);
    // Each look delivers audio, as a stream would, so that the loop ticks.
    auto asked = [&](std::chrono::milliseconds length) {
        return test::wait_until(
            [&] {
                audio->deliver("mic", room);
                return audio->block("mic") == length;
            },
            30s);
    };
    // 90 ms is three ticks of 30 ms. Going there, to 30 and back shows that the length follows the
    // flag both ways.
    EXPECT_TRUE(asked(90ms));
    mode.flags().monitor = true;
    EXPECT_TRUE(asked(30ms));
    mode.flags().monitor = false;
    EXPECT_TRUE(asked(90ms));
}

// The four commands through the command table, as a page calls them.
TEST_F(VoiceMode, CommandsReadAndSetTheFlags) {
    test::FakeCli engine{home, "whisper-cli", "whisper_cli.py"};
    install_engine();
    audio->add({"mic", {platform::SampleFormat::Float32, "float32le", 1, 16'000}});
    platform::headless::Shell shell;
    runtime::Runtime runtime(1, 2);
    App app(shell, runtime, std::make_shared<States>());
    auto mode = std::make_shared<Mode>(parts());
    // The commands look the Mode up in the App's states, so it is registered before any call.
    app.states().manage(mode);
    shell.add_window("island");
    shell.set_invoke_handler(commands::invoke_handler(app));
    shell.run_in_background();
    auto call = [&](const std::string& command, const std::string& args) {
        auto reply = shell.invoke("island", command, args);
        return reply.wait_for(10s) == std::future_status::ready ? reply.get().body : std::string("<no answer>");
    };

    // A refused request must not leave its flag set, or it would take effect once voice mode
    // starts.
    EXPECT_EQ(call("voice_listen_again", "{}"), "false") << "voice mode is off";
    EXPECT_FALSE(mode->flags().listen_again.load());
    EXPECT_EQ(
        call("voice_status", "{}"),
        R"({"ready":true,"listening":false,"downloading":false,"downloadSize":234584820,"supported":true,"cloudReady":false})");
    mode->set_enabled(true);
    // No wait is needed: voice mode counts as listening as soon as set_enabled returns.
    EXPECT_EQ(call("voice_listen_again", "{}"), "true");
    EXPECT_EQ(nlohmann::json::parse(call("voice_status", "{}"))["listening"], true);
    EXPECT_EQ(call("voice_mute", R"({"muted":true})"), "null");
    EXPECT_TRUE(mode->flags().muted.load());
    EXPECT_EQ(call("voice_monitor", R"({"on":true})"), "null");
    EXPECT_TRUE(mode->flags().monitor.load());
    // Muted, the loop clears the request for a follow-up window at its next tick with audio.
    EXPECT_TRUE(test::wait_until(
        [&] {
            audio->deliver("mic", std::vector<float>(480, 0.001F));
            return !mode->flags().listen_again.load();
        },
        10s));
    EXPECT_EQ(call("voice_mute", R"({"muted":false})"), "null");
    EXPECT_FALSE(mode->flags().muted.load());
    // Voice mode goes off first, then the runtime and the shell that served the commands.
    mode->set_enabled(false);
    runtime.shutdown();
    shell.quit();
}

// Compares the text, not parsed JSON, because the order of the keys is part of the answer. With
// null flags, listening and downloading both read false.
TEST(VoiceStatus, AnswersItsSixKeysInOrder) {
    Flags flags;
    flags.running = true;
    flags.downloading = true;
    EXPECT_EQ(
        status_json(true, &flags).dump(),
        R"({"ready":true,"listening":true,"downloading":true,"downloadSize":234584820,"supported":true,"cloudReady":false})");
    EXPECT_EQ(
        status_json(false, nullptr).dump(),
        R"({"ready":false,"listening":false,"downloading":false,"downloadSize":234584820,"supported":true,"cloudReady":false})");
}

}  // namespace
}  // namespace pimu::voice
