// Real speech: utterances spoken by espeak-ng, converted to 16 kHz mono by sox, cut by the
// detector and transcribed through the speech servers by a stand-in whisper-server that decodes
// with pocketsphinx (a real recogniser) against the test phrases and the request's prompt.
#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "core/procs.hpp"
#include "support/fake_cli.hpp"
#include "support/temp_home.hpp"
#include "voice/detector.hpp"
#include "voice/phrases.hpp"
#include "voice/server.hpp"
#include "voice/transcription.hpp"

namespace fs = std::filesystem;

namespace pimu::voice {
namespace {

void run(const std::string& program, std::vector<std::string> args) {
    auto r = procs::run_with_timeout({program, std::move(args), {}, {}}, std::chrono::seconds(60), 65536);
    auto* done = std::get_if<procs::Finished>(&r);
    ASSERT_TRUE(done && done->status.success()) << program << ": " << (done ? done->err : "did not run");
}

// The words spoken in espeak-ng's Klatt voice (which pocketsphinx hears well), without the
// silence espeak-ng puts around them, as 16 kHz mono floats.
std::vector<float> speak(const fs::path& dir, const std::string& words) {
    fs::path wav = dir / "spoken.wav", raw = dir / "spoken.f32";
    run("espeak-ng", {"-v", "en-us+klatt4", "-w", wav.string(), "--", words});
    run("sox", {wav.string(), "-r",      "16000", "-c",         "1",       "-e",     "floating-point", "-b",
                "32",         "-t",      "raw",   raw.string(), "silence", "1",      "0.01",           "0.5%",
                "reverse",    "silence", "1",     "0.01",       "0.5%",    "reverse"});
    std::string bytes = test::read_text(raw);
    std::vector<float> out(bytes.size() / sizeof(float));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
    return out;
}

// A room: quiet noise under everything, with the pieces laid out one after the other.
struct Room {
    std::vector<float> samples;
    std::mt19937 rng{5};
    Room& pause(double seconds) {
        samples.insert(samples.end(), static_cast<std::size_t>(seconds * 16000), 0.0F);
        return *this;
    }
    Room& add(const std::vector<float>& speech) {
        samples.insert(samples.end(), speech.begin(), speech.end());
        return *this;
    }
    std::vector<float> heard() {
        std::uniform_real_distribution<float> noise(-0.002F, 0.002F);
        auto out = samples;
        for (auto& s : out)
            s += noise(rng);
        return out;
    }
};

class SpokenWords : public ::testing::Test {
protected:
    test::TempHome home;
};

TEST_F(SpokenWords, PausesBetweenWordsSplitOrKeepUtterances) {
    auto hey = speak(home.path(), "hey pimu");
    auto open = speak(home.path(), "open firefox");
    ASSERT_GT(hey.size(), 4000U);
    struct Case {
        const char* name;
        unsigned hang_ms, max_ms;
        double pause;
        std::size_t expected;
    };
    const Case cases[] = {
        {"wake, 0.3 s pause", 450, 6000, 0.3, 1},
        {"wake, 0.7 s pause", 450, 6000, 0.7, 2},
        {"command, 0.46 s pause", 700, 12000, 0.46, 1},
        {"command, 1 s pause", 700, 12000, 1.0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Room room;
        room.pause(1.0).add(hey).pause(c.pause).add(open).pause(1.5);
        listen::Detector d(c.hang_ms, c.max_ms);
        auto utterances = d.push(room.heard());
        EXPECT_EQ(utterances.size(), c.expected);
        for (const auto& u : utterances)
            EXPECT_GE(u.size(), hey.size() / 2);
    }
}

TEST_F(SpokenWords, RequestsAreTranscribedEndToEnd) {
    test::FakeCli cli{home, "whisper-cli", "whisper_cli.py"};
    test::FakeCli server_program{home, "whisper-server", "whisper_server.py"};
    fs::path models = home.data() / "voice";
    for (auto file : {tiny_model.file, base_model.file, large_model.file})
        test::write_text(models / file, "model");
    const nlohmann::json phrases = {"hey pimu open firefox", "what's the weather like tomorrow", "hey pimu", "stop"};
    // The large model reads the prompt back, as recognisers do on unclear audio; the others listen.
    server_program.scenario({{large_model.file, {{"mode", "echo_prompt"}}},
                             {base_model.file, {{"mode", "pocketsphinx"}, {"phrases", phrases}}},
                             {tiny_model.file, {{"mode", "pocketsphinx"}, {"phrases", phrases}}}});
    server::Servers servers(home.data());
    std::atomic<bool> stop{false};
    servers.start_all(stop);
    ASSERT_TRUE(servers.port_for(large_model.file) && servers.port_for(base_model.file));
    const std::string prompt = command_prompt({"Firefox", "Terminal"});

    struct Case {
        std::string spoken;
        std::optional<std::string> request;  // after the wake words
    };
    const Case cases[] = {
        {"hey pimu open firefox", "open firefox"},
        {"what's the weather like tomorrow", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spoken);
        Room room;
        room.pause(1.0).add(speak(home.path(), c.spoken)).pause(1.5);
        listen::Detector command(700, 12000);
        auto utterances = command.push(room.heard());
        ASSERT_EQ(utterances.size(), 1U);
        std::string heard = transcribe_command(servers, utterances[0], "en", prompt);
        EXPECT_EQ(heard, c.spoken);
        EXPECT_EQ(listen::match_wake(heard), c.request);
        EXPECT_EQ(listen::finish_text(listen::clean_command(heard)), c.request.value_or(c.spoken));
    }
    // Each request went to the large model first, whose echo was refused, then to the base model.
    auto requests = cli.records("requests.jsonl");
    ASSERT_EQ(requests.size(), 4U);
    EXPECT_EQ(requests[0]["model"], large_model.file);
    EXPECT_EQ(requests[1]["model"], base_model.file);
    EXPECT_EQ(requests[1]["fields"]["prompt"], prompt);
    for (const auto& start : cli.records("starts.jsonl"))
        EXPECT_NE(start["program"], "whisper-cli") << "every server answered";

    // The wake model on its own hears the wake words.
    Room wake_room;
    wake_room.pause(1.0).add(speak(home.path(), "hey pimu")).pause(1.0);
    listen::Detector wake(450, 6000);
    auto wake_utterances = wake.push(wake_room.heard());
    ASSERT_EQ(wake_utterances.size(), 1U);
    auto wake_text = servers.transcribe(wake_utterances[0], tiny_model.file, "en", std::nullopt);
    ASSERT_TRUE(wake_text.has_value());
    EXPECT_EQ(listen::match_wake(*wake_text), "");
}

}  // namespace
}  // namespace pimu::voice
