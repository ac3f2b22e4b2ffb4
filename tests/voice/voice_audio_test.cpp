// Voice mode on a real sound server: a private PulseAudio with a null sink as the speakers and
// virtual microphones fed through another null sink, utterances spoken by espeak-ng (Klatt voice)
// and played into it with paplay, and a stand-in whisper-server that recognises them with
// pocketsphinx. Pimu opens the microphones, follows the one that speaks, hears the wake words and
// the request, lowers and restores the speakers' volume, and comes back after its microphone was
// removed and returned.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/procs.hpp"
#include "platform/linux/pulse_audio.hpp"
#include "support/env_scope.hpp"
#include "support/fake_cli.hpp"
#include "support/pulse_server.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"
#include "voice/duck.hpp"
#include "voice/server.hpp"
#include "voice/voice.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace pimu::voice {
namespace {

// What voice mode sent and logged, from its threads.
struct Recorder {
    std::mutex mutex;
    std::vector<std::string> events;
    std::vector<std::string> log;
    void event(std::string_view e, const Json& p) {
        if (e == "voice-level" || e == "voice-debug")
            return;
        std::lock_guard lock(mutex);
        events.push_back(p.is_null() ? std::string(e)
                                     : std::string(e) + ":" + (p.is_string() ? p.get<std::string>() : p.dump()));
    }
    void line(std::string l) {
        std::lock_guard lock(mutex);
        log.push_back(std::move(l));
    }
    bool has_event(const std::string& e) {
        std::lock_guard lock(mutex);
        return std::find(events.begin(), events.end(), e) != events.end();
    }
    std::size_t count_log(const std::string& prefix) {
        std::lock_guard lock(mutex);
        return std::count_if(log.begin(), log.end(), [&](const std::string& l) { return l.starts_with(prefix); });
    }
    std::string dump() {
        std::lock_guard lock(mutex);
        std::string out = "events:";
        for (const auto& e : events)
            out += "\n  " + e;
        out += "\nlog:";
        for (const auto& l : log)
            out += "\n  " + l;
        return out;
    }
};

class VoiceOnASoundServer : public ::testing::Test {
protected:
    test::TempHome home;
    test::FakeCli cli{home, "whisper-cli", "whisper_cli.py"};
    test::FakeCli server_program{home, "whisper-server", "whisper_server.py"};

    // Speaks the words into the microphones' feed, at the pace of real audio.
    void say(const std::string& words) {
        fs::path wav = home.path() / "said.wav";
        test::run_checked("espeak-ng", {"-v", "en-us+klatt4", "-w", wav.string(), "--", words});
        test::run_checked("paplay", {"--device=mic_feed", wav.string()});
    }
};

TEST_F(VoiceOnASoundServer, HearsTheWakeWordsAndARequestAndComesBackAfterItsMicrophoneWentAway) {
    fs::path models = home.data() / "voice";
    for (auto file : {tiny_model.file, base_model.file})
        test::write_text(models / file, "model");
    const nlohmann::json phrases = {"hey pimu", "what time is it", "hey pimu what time is it"};
    server_program.scenario({{base_model.file, {{"mode", "pocketsphinx"}, {"phrases", phrases}}},
                             {tiny_model.file, {{"mode", "pocketsphinx"}, {"phrases", phrases}}}});

    test::PulseServer pulse(home.path() / "pulse");
    // A silent microphone first, then the one the user speaks into.
    pulse.load_microphone("quiet_mic", "room");
    std::string mic_module = pulse.load_microphone("pimu_mic", "mic_feed");
    pulse.pactl({"set-sink-volume", "speakers", "60%"});

    auto sound = std::make_shared<platform::pulse::PulseAudio>();
    Recorder seen;
    std::atomic<bool> stop{false};
    ModeParts parts;
    parts.data_dir = home.data();
    parts.input = sound;
    parts.duck = std::make_shared<Duck>(sound);
    parts.to_island = [&](std::string_view e, const Json& p) { seen.event(e, p); };
    parts.to_all = [&](std::string_view e, const Json& p) { seen.event(e, p); };
    parts.log = [&](std::string l) { seen.line(std::move(l)); };
    parts.stop = &stop;
    parts.timing.back_off_unit = 250ms;
    Mode mode(std::move(parts));  // stops and joins its threads however the test ends
    ASSERT_TRUE(mode.ready());

    mode.set_enabled(true);
    ASSERT_TRUE(test::wait_until([&] { return seen.count_log("voice: microphone 1 open") == 1; }, 60s)) << seen.dump();
    ASSERT_TRUE(test::wait_until(
        [&] { return mode.servers().port_for(tiny_model.file) && mode.servers().port_for(base_model.file); }, 120s));
    EXPECT_TRUE(seen.has_event("voice-state:true"));

    say("hey pimu");
    ASSERT_TRUE(test::wait_until([&] { return seen.has_event("voice-wake"); }, 60s)) << seen.dump();
    EXPECT_EQ(seen.count_log("voice: listening on microphone 1"), 1U) << seen.dump();
    // The island hears of the wake words first; the speakers are lowered right after.
    EXPECT_TRUE(test::wait_until([&] { return pulse.speakers_volume() == 12; }, 10s)) << pulse.speakers_volume();
    say("what time is it");
    ASSERT_TRUE(test::wait_until([&] { return seen.has_event("voice-heard:what time is it"); }, 60s)) << seen.dump();
    EXPECT_TRUE(test::wait_until([&] { return pulse.speakers_volume() == 60; }, 10s)) << pulse.speakers_volume();

    // The microphone goes away: its stream fails and it is dropped; with the silent one gone too
    // the run ends, and the restarts find nothing until the microphone comes back.
    pulse.pactl({"unload-module", mic_module});
    ASSERT_TRUE(test::wait_until([&] { return seen.count_log("voice: microphone error: ") >= 1; }, 30s)) << seen.dump();
    pulse.pactl({"unload-module", "module-virtual-source"});
    ASSERT_TRUE(test::wait_until([&] { return seen.count_log("voice: The microphone was disconnected.") == 1; }, 30s))
        << seen.dump();
    pulse.load_microphone("pimu_mic", "mic_feed");
    ASSERT_TRUE(test::wait_until([&] { return seen.count_log("voice: microphone 0 open") == 2; }, 60s)) << seen.dump();
    EXPECT_TRUE(mode.flags().running.load());

    say("hey pimu");
    ASSERT_TRUE(test::wait_until(
        [&] {
            std::lock_guard lock(seen.mutex);
            return std::count(seen.events.begin(), seen.events.end(), "voice-wake") == 2;
        },
        60s))
        << seen.dump();

    mode.set_enabled(false);
    ASSERT_TRUE(test::wait_until([&] { return seen.has_event("voice-state:false"); }, 30s)) << seen.dump();
}

// A microphone stream takes its audio in the blocks it asks for: a tick's worth as opened, longer
// ones when the listener asks for them (fewer wake-ups of the sound system's thread), and back.
TEST_F(VoiceOnASoundServer, AMicrophoneStreamTakesTheBlocksItAsksFor) {
    test::PulseServer pulse(home.path() / "pulse");
    pulse.load_microphone("quiet_mic", "room");
    platform::pulse::PulseAudio sound;
    auto devices = sound.input_devices();
    ASSERT_TRUE(devices) << devices.error();
    auto device = std::find_if(devices->begin(), devices->end(),
                               [](const platform::AudioDevice& d) { return d.name == "quiet_mic"; });
    ASSERT_NE(device, devices->end());
    auto config = sound.input_config(*device);
    ASSERT_TRUE(config) << config.error();
    const double sample_bytes = config->format == platform::SampleFormat::Int16 ? 2 : 4;
    const double bytes_per_ms = config->rate * config->channels * sample_bytes / 1000;

    std::mutex mutex;
    std::vector<std::size_t> sizes;  // bytes of each delivery
    auto stream = sound.open_input(*device, *config,
                                   {[&](const void*, std::size_t bytes) {
                                        std::lock_guard lock(mutex);
                                        sizes.push_back(bytes);
                                    },
                                    [](const std::string&) {}});
    ASSERT_TRUE(stream) << stream.error().text;
    // The median length in ms of five deliveries that came after the first `from` ones and a few
    // more (the server's change takes a block or two).
    auto median_after = [&](std::size_t from) -> double {
        std::vector<std::size_t> last;
        EXPECT_TRUE(test::wait_until(
            [&] {
                std::lock_guard lock(mutex);
                if (sizes.size() < from + 8)
                    return false;
                last.assign(sizes.end() - 5, sizes.end());
                return true;
            },
            60s));
        if (last.empty())
            return 0;
        std::nth_element(last.begin(), last.begin() + 2, last.end());
        return static_cast<double>(last[2]) / bytes_per_ms;
    };
    auto delivered = [&] {
        std::lock_guard lock(mutex);
        return sizes.size();
    };
    EXPECT_NEAR(median_after(0), 30, 6);
    (*stream)->set_block(90ms);
    EXPECT_NEAR(median_after(delivered()), 90, 15);
    (*stream)->set_block(30ms);
    EXPECT_NEAR(median_after(delivered()), 30, 6);
}

}  // namespace
}  // namespace pimu::voice
