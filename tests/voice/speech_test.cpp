// Speech output's runs, generations and sentence queue, with real child processes as players: a
// held player is `cat` reading a pipe the test closes to end the playback, so a test decides when
// each piece has finished playing. The voices render small WAV files and record what they were
// asked to say.
#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/data_dir.hpp"
#include "core/procs.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"
#include "support/wav_bytes.hpp"
#include "voice/envelope.hpp"
#include "voice/speech.hpp"
#include "voice/system_voice.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace pimu::voice {
namespace {

// The two recordings hold different bytes, so comparing what a player was given with these
// constants shows which voice made the file.
const std::string k_system_wav = test::wav_file(22050, {{727, 3000}, {727, 12000}, {300, 0}});
const std::string k_cloud_wav = test::wav_file(24000, {{792, 9000}, {792, 4500}});

// Turns a failed start into a null pointer, the form in which the render and direct-speech
// callbacks report it. The reason for the failure is dropped.
std::shared_ptr<procs::Child> start_or_null(const procs::Command& command) {
    auto child = procs::Child::start(command, {});
    return child ? *child : nullptr;
}

// Stands in for the voices and listens to the events. The callbacks from voices() and emit()
// capture this object's address, so a Rig must outlive the Speech it is given to and must not
// move. Callbacks run off the test's thread, hence the atomics for settings and the mutex for the
// records.
class Rig {
public:
    // Settings a test changes before it speaks.
    std::atomic<bool> cloud{false};
    // When false, a fetch still records its text but returns nothing, which sends the run on to
    // the system voice.
    std::atomic<bool> cloud_answers{true};
    std::atomic<bool> render_works{true};
    // Checked before render_works, so a hanging render ignores that setting.
    std::atomic<bool> render_hangs{false};
    std::atomic<bool> hold{true};  // players wait for release(); else they end at once
    // While set, cloud fetches wait for it to be fulfilled.
    std::shared_future<void> cloud_gate;

    // The bytes are copied when playback starts because the file does not stay as it was: the next
    // piece of a streamed answer reuses the name, and played files are removed after a while.
    struct Played {
        std::string file;   // the name within the folder
        std::string bytes;  // what the file held when playback started
    };

    // Fills Voices by position: whether the cloud voice is on, fetch its audio, render to a file,
    // play a file, speak without a file. Swapping the two callbacks that take only a text would
    // not match their return types, but the order still has to follow the struct.
    Voices voices() {
        return {
            [this] { return cloud.load(); },
            [this](const std::string& text) -> std::optional<std::string> {
                // Recorded before the gate, so a test that sees the text in fetched() knows the
                // fetch has begun and may still be waiting.
                note(m_fetched, text);
                // A default-constructed shared_future has no state and must not be waited on. The
                // member itself is not locked, so a test sets it before it speaks.
                if (cloud_gate.valid())
                    cloud_gate.wait();
                return cloud_answers ? std::optional<std::string>(k_cloud_wav) : std::nullopt;
            },
            [this](const std::string& text, const fs::path& wav) -> std::shared_ptr<procs::Child> {
                // Noted before any process is started. A test that waits for rendered() may
                // therefore go on while the child is still being launched.
                note(m_rendered, text);
                if (render_hangs) {
                    // The real renderer, stopped before it can write anything.
                    auto child = SystemVoice().start_render(text, wav);
                    if (child) {
                        ::kill(child->pid(), SIGSTOP);
                        // Locked only here because note() has already taken and released the same
                        // mutex, which is not recursive. The child is kept so that a test can
                        // check its end and the destructor can kill it: a stopped process does not
                        // exit by itself.
                        std::lock_guard lock(m_mutex);
                        m_renderers.push_back(child);
                    }
                    return child;
                }
                // The process starts normally and exits with a failure status, so the failure
                // shows in the exit status and not as a null child. No file is written.
                if (!render_works)
                    return start_or_null({"false", {}, {}, {}});
                // The file is complete before the child starts, so it is ready whenever the caller
                // sees the successful exit.
                test::write_text(wav, k_system_wav);
                return start_or_null({"true", {}, {}, {}});
            },
            [this](const fs::path& wav) -> PlayerStart {
                // With its input held open, cat blocks until release() closes the pipe or a signal
                // ends it. The setting is read at each playback, so a change affects only players
                // started later.
                auto child = hold ? procs::Child::start({"cat", {}, {}, {}}, {.input = true})
                                  : procs::Child::start({"true", {}, {}, {}}, {});
                // The record and the player are added under one lock. Once played() has n + 1
                // entries, release(n) and player(n) find their child, provided each player so far
                // could be started; a failed start adds a record but no player.
                std::lock_guard lock(m_mutex);
                m_played.push_back({wav.filename().string(), test::read_text(wav)});
                if (child)
                    m_players.push_back(*child);
                return child;
            },
            [this](const std::string& text) -> std::shared_ptr<procs::Child> {
                note(m_direct, text);
                return start_or_null({"true", {}, {}, {}});
            },
        };
    }
    SpeechEmit emit() {
        // The name is copied out of its view and the payload turned into text, so nothing refers
        // to the caller's data afterwards and tests can compare payloads as strings.
        return [this](std::string_view event, const json::Json& payload) {
            std::lock_guard lock(m_mutex);
            m_events.emplace_back(event, payload.dump());
        };
    }

    // Ends the n-th playback as a finished file would.
    void release(std::size_t n) {
        std::lock_guard lock(m_mutex);
        // Assigning an empty descriptor closes the write end; cat then reads end of file and exits
        // with success. An index with no player throws.
        m_players.at(n)->input = sys::UniqueFd();
    }
    // Returns shared ownership, so the child can be examined after the lock is gone and after the
    // run has dropped it.
    [[nodiscard]] std::shared_ptr<procs::Child> player(std::size_t n) {
        std::lock_guard lock(m_mutex);
        return m_players.at(n);
    }

    std::vector<std::string> rendered() { return copy(m_rendered); }
    std::vector<std::string> fetched() { return copy(m_fetched); }
    std::vector<std::string> direct() { return copy(m_direct); }
    std::vector<Played> played() {
        std::lock_guard lock(m_mutex);
        return m_played;
    }
    // Names in the order they were emitted, repeats included, so a test can check the sequence as
    // well as the number.
    std::vector<std::string> event_names() {
        std::lock_guard lock(m_mutex);
        std::vector<std::string> out;
        for (const auto& [name, payload] : m_events)
            out.push_back(name);
        return out;
    }
    std::vector<std::string> payloads(std::string_view name) {
        std::lock_guard lock(m_mutex);
        std::vector<std::string> out;
        for (const auto& [event, payload] : m_events)
            if (event == name)
                out.push_back(payload);
        return out;
    }
    std::size_t count(std::string_view name) { return payloads(name).size(); }

    // Releases every player and renderer still held, so nothing the test started outlives it.
    ~Rig() {
        std::lock_guard lock(m_mutex);
        for (auto& p : m_players)
            p->kill_tree();
        for (auto& r : m_renderers)
            r->kill_tree();
    }
    // Filled only by renders made while render_hangs is set; otherwise at() throws.
    [[nodiscard]] std::shared_ptr<procs::Child> renderer(std::size_t n) {
        std::lock_guard lock(m_mutex);
        return m_renderers.at(n);
    }

private:
    void note(std::vector<std::string>& list, const std::string& text) {
        std::lock_guard lock(m_mutex);
        list.push_back(text);
    }
    // The argument is a reference to a member, so the list is first read here, under the lock. The
    // returned copy is made before the lock is released.
    std::vector<std::string> copy(const std::vector<std::string>& list) {
        std::lock_guard lock(m_mutex);
        return list;
    }

    std::mutex m_mutex;
    std::vector<std::string> m_rendered, m_fetched, m_direct;
    std::vector<Played> m_played;
    std::vector<std::shared_ptr<procs::Child>> m_players, m_renderers;
    std::vector<std::pair<std::string, std::string>> m_events;
};

// Leaves speech null until a test calls start(), so settings and timing can be chosen first. Tests
// that build their own Speech for each case skip start() altogether.
class SpeechTest : public ::testing::Test {
protected:
    void start(SpeechTiming timing = {}) {
        speech = Speech::make(rig.voices(), home.path() / "tmp", rig.emit(), timing);
    }
    void TearDown() override {
        if (speech) {
            // A held player would not end by itself, so the run is stopped before it is waited
            // for. Waiting also keeps callbacks from reaching the rig once it is being destroyed.
            speech->stop_speaking();
            EXPECT_TRUE(speech->wait_idle(30s)) << "a speaking run did not end";
        }
    }
    bool wait_for(const std::function<bool()>& pred) { return test::wait_until(pred, 20s); }

    // Members are destroyed in reverse order: the Speech reference goes first, then the rig its
    // callbacks point to, then the folder that holds the audio files.
    test::TempHome home;
    Rig rig;
    std::shared_ptr<Speech> speech;
};

// Walks down the fallbacks. When the cloud fails, for example, "Hello there." is fetched, nothing
// comes back, the same text is rendered, and mac2.wav is played.
TEST_F(SpeechTest, WholeAnswerTakesTheFirstVoiceThatWorks) {
    struct Case {
        const char* name;
        bool cloud, cloud_answers, render_works;
        std::vector<std::string> fetched, rendered, direct;
        std::string file_prefix;  // empty: nothing played from a file
    };
    // The spoken form of "**Hello** there.": the emphasis marks are gone before any voice or
    // last_spoken() sees the text.
    const std::string said = "Hello there.";
    const Case cases[] = {
        {"system voice", false, true, true, {}, {said}, {}, "mac"},
        {"cloud voice", true, true, true, {said}, {}, {}, "say"},
        {"cloud fails, system voice", true, false, true, {said}, {said}, {}, "mac"},
        {"nothing renders, direct speech", false, true, false, {}, {said}, {said}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh Rig and Speech for each case start the records and the generation anew, which
        // the "2.wav" check below relies on. The Rig is declared first so that it is destroyed
        // last.
        Rig local;
        local.cloud = c.cloud;
        local.cloud_answers = c.cloud_answers;
        local.render_works = c.render_works;
        local.hold = false;
        auto s = Speech::make(local.voices(), home.path() / "tmp", local.emit());
        s->speak("**Hello** there.");
        EXPECT_TRUE(s->speaking());
        EXPECT_EQ(s->last_spoken(), said);
        ASSERT_TRUE(wait_for([&] { return local.count("voice-spoken") == 1; }));
        ASSERT_TRUE(s->wait_idle(20s));
        EXPECT_FALSE(s->speaking());
        EXPECT_EQ(local.fetched(), c.fetched);
        EXPECT_EQ(local.rendered(), c.rendered);
        EXPECT_EQ(local.direct(), c.direct);
        auto played = local.played();
        // Direct speech has no file to measure, so no envelope is sent and the end of the run is
        // the only event.
        if (c.file_prefix.empty()) {
            EXPECT_TRUE(played.empty());
            EXPECT_EQ(local.event_names(), std::vector<std::string>{"voice-spoken"});
            continue;
        }
        ASSERT_EQ(played.size(), 1U);
        // The generation after the stop and the run's own step: 2 on a fresh output.
        EXPECT_EQ(played[0].file, c.file_prefix + "2.wav");
        EXPECT_EQ(played[0].bytes, c.file_prefix == "say" ? k_cloud_wav : k_system_wav);
        // The envelope of exactly that file went out before the run ended.
        EXPECT_EQ(local.event_names(), (std::vector<std::string>{"voice-envelope", "voice-spoken"}));
        EXPECT_EQ(local.payloads("voice-envelope").at(0), envelope_json(envelope_of(played[0].bytes)).dump());
    }
}

TEST_F(SpeechTest, NothingToSayEndsAtOnce) {
    start();
    rig.hold = false;
    // A code block alone leaves nothing to say. The event is checked without waiting, so speak()
    // has to emit it before it returns.
    speech->speak("```\nls -la\n```");
    EXPECT_EQ(rig.event_names(), std::vector<std::string>{"voice-spoken"});
    EXPECT_EQ(speech->last_spoken(), "");
    EXPECT_FALSE(speech->speaking());

    // The end of a streamed answer with nothing queued: a run that ends at once.
    speech->speak_append("", true);
    ASSERT_TRUE(wait_for([&] { return rig.count("voice-spoken") == 2; }));
    ASSERT_TRUE(speech->wait_idle(20s));
    EXPECT_TRUE(rig.rendered().empty());
    // One event from speak() and one from the empty append; checking again after the run is idle
    // would reveal an extra one.
    EXPECT_EQ(rig.count("voice-spoken"), 2U);
}

TEST_F(SpeechTest, StreamedAnswerSpeaksTheFirstSentenceAloneThenTheRest) {
    start();
    speech->speak_append("The first sentence.", false);
    // The first player is held, so both later sentences arrive while it plays and are spoken
    // together as one second piece.
    ASSERT_TRUE(wait_for([&] { return rig.played().size() == 1; }));
    EXPECT_TRUE(speech->speaking());
    speech->speak_append("The second one.", false);
    speech->speak_append("And a third.", true);
    rig.release(0);
    ASSERT_TRUE(wait_for([&] { return rig.played().size() == 2; }));
    rig.release(1);
    ASSERT_TRUE(wait_for([&] { return rig.count("voice-spoken") == 1; }));
    ASSERT_TRUE(speech->wait_idle(20s));
    EXPECT_EQ(rig.rendered(), (std::vector<std::string>{"The first sentence.", "The second one. And a third."}));
    // Each appended sentence is followed by a blank here, including the last, whereas the text
    // handed to the voice has no trailing blank.
    EXPECT_EQ(speech->last_spoken(), "The first sentence. The second one. And a third. ");
    EXPECT_FALSE(speech->speaking());
    // Pieces of one answer share the generation's file name; one envelope per piece.
    EXPECT_EQ(rig.played().at(0).file, rig.played().at(1).file);
    EXPECT_EQ(rig.event_names(), (std::vector<std::string>{"voice-envelope", "voice-envelope", "voice-spoken"}));
}

TEST_F(SpeechTest, StopKillsThePlayerAndTheRunEndsOnce) {
    start();
    speech->speak("A long answer that would take a while to say.");
    ASSERT_TRUE(wait_for([&] { return rig.played().size() == 1; }));
    // Taken before the stop, so the process can still be checked after the run has let go of it.
    auto player = rig.player(0);
    speech->stop_speaking();
    // Killed, and reaped by the run's next poll.
    ASSERT_TRUE(wait_for([&] { return player->has_exited(); }));
    ASSERT_TRUE(wait_for([&] { return rig.count("voice-spoken") == 1; }));
    ASSERT_TRUE(speech->wait_idle(20s));
    EXPECT_FALSE(speech->speaking());
    EXPECT_EQ(rig.count("voice-spoken"), 1U);
    // A closed pipe would have let cat exit with success, so a failure status tells the kill from
    // a normal end.
    EXPECT_FALSE(player->wait().success());  // ended by a signal, not by finishing
}

// espeak-ng stopped halfway through its render: a stop ends it, and so does the render limit, after
// which the answer is spoken without a file. Either way the run ends and says so once.
TEST_F(SpeechTest, AHungRendererIsEndedByStopOrByItsLimit) {
    // The hanging render starts the real program. Without it no child would exist to stop, and
    // renderer(0) below would throw.
    if (!procs::find_program("espeak-ng"))
        GTEST_SKIP() << "espeak-ng is the renderer";
    struct Case {
        const char* name;
        bool stop;
        std::vector<std::string> direct;
    };
    const Case cases[] = {
        {"stopped by the user", true, {}},
        {"past the render limit", false, {"Hello there."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig local;
        local.cloud = false;
        local.render_hangs = true;
        // Only the second case shortens the limit; the first keeps the default and relies on the
        // stop.
        SpeechTiming timing;
        if (!c.stop)
            timing.render_limit = 200ms;
        auto s = Speech::make(local.voices(), home.path() / "tmp", local.emit(), timing);
        s->speak("Hello there.");
        ASSERT_TRUE(wait_for([&] { return local.rendered().size() == 1; }));
        if (c.stop)
            s->stop_speaking();
        EXPECT_TRUE(wait_for([&] { return local.count("voice-spoken") == 1; }));
        EXPECT_TRUE(s->wait_idle(20s));
        EXPECT_FALSE(s->speaking());
        EXPECT_TRUE(local.renderer(0)->has_exited());
        // A stop leaves the answer unspoken, while a render that ran out of time falls back to
        // saying the same text directly, once.
        EXPECT_EQ(local.direct(), c.direct);
        EXPECT_TRUE(local.played().empty());
        EXPECT_EQ(local.count("voice-spoken"), 1U);
    }
}

// The second speak() ends the first player without a release, so only player 1 has to be released.
// Each run reports its own end, which makes two events in total.
TEST_F(SpeechTest, NewAnswerReplacesTheOneBeingSpoken) {
    start();
    speech->speak("The old answer.");
    ASSERT_TRUE(wait_for([&] { return rig.played().size() == 1; }));
    speech->speak("The new answer.");
    ASSERT_TRUE(wait_for([&] { return rig.played().size() == 2; }));
    ASSERT_TRUE(wait_for([&] { return rig.player(0)->has_exited(); }));
    // The old run has ended, the new one still speaks: its owner keeps the flag up.
    ASSERT_TRUE(wait_for([&] { return rig.count("voice-spoken") == 1; }));
    EXPECT_TRUE(speech->speaking());
    EXPECT_EQ(speech->last_spoken(), "The new answer.");
    rig.release(1);
    ASSERT_TRUE(speech->wait_idle(20s));
    EXPECT_EQ(rig.count("voice-spoken"), 2U);
    EXPECT_FALSE(speech->speaking());
}

TEST_F(SpeechTest, CancelledCloudAudioIsNeverPlayed) {
    std::promise<void> gate;
    // Set before start() because the fetch reads it without a lock. Should an assertion leave the
    // test early, destroying the promise also makes the future ready, so the fetch does not block
    // for good.
    rig.cloud_gate = gate.get_future().share();
    rig.cloud = true;
    start();
    speech->speak("Fetched too late.");
    // Makes sure the fetch is under way before the stop. The gate opens only afterwards, so good
    // audio comes back to a run that is already cancelled.
    ASSERT_TRUE(wait_for([&] { return rig.fetched().size() == 1; }));
    speech->stop_speaking();
    gate.set_value();
    ASSERT_TRUE(wait_for([&] { return rig.count("voice-spoken") == 1; }));
    ASSERT_TRUE(speech->wait_idle(20s));
    EXPECT_TRUE(rig.played().empty());
    EXPECT_TRUE(rig.rendered().empty());  // and no system voice in its place
    EXPECT_TRUE(rig.direct().empty());
}

TEST_F(SpeechTest, RestOfAFinishedAnswerIsFetchedWhileThePieceBeforePlays) {
    rig.cloud = true;
    start();
    speech->speak_append("Here is the first part.", false);
    ASSERT_TRUE(wait_for([&] { return rig.played().size() == 1; }));
    speech->speak_append("Then the second.", false);
    // Not while the answer is still arriving.
    EXPECT_EQ(rig.fetched().size(), 1U);
    speech->speak_append("And the end.", true);
    // The final flag is what sets off the early fetch: player 0 is still held, yet the two waiting
    // sentences are requested as one text.
    ASSERT_TRUE(wait_for([&] { return rig.fetched().size() == 2; }));
    EXPECT_EQ(rig.fetched().at(1), "Then the second. And the end.");
    EXPECT_EQ(rig.played().size(), 1U);  // fetched ahead, while the first part still plays
    rig.release(0);
    ASSERT_TRUE(wait_for([&] { return rig.played().size() == 2; }));
    rig.release(1);
    ASSERT_TRUE(speech->wait_idle(20s));
    EXPECT_EQ(rig.fetched().size(), 2U);  // the prefetched audio was used, not fetched again
    EXPECT_EQ(rig.played().at(1).file.substr(0, 3), "say");
    EXPECT_EQ(rig.count("voice-spoken"), 1U);
}

TEST_F(SpeechTest, AppendsAfterARunEndedStartANewRun) {
    rig.hold = false;
    start();
    speech->speak_append("One answer, spoken whole.", true);
    ASSERT_TRUE(wait_for([&] { return rig.count("voice-spoken") == 1; }));
    const auto generation = speech->generation();
    speech->speak_append("A second answer follows.", true);
    ASSERT_TRUE(wait_for([&] { return rig.count("voice-spoken") == 2; }));
    ASSERT_TRUE(speech->wait_idle(20s));
    // Appending after a finished run keeps the generation, although a new run starts. The two
    // answers are also rendered separately, not joined.
    EXPECT_EQ(speech->generation(), generation);
    EXPECT_EQ(rig.rendered(), (std::vector<std::string>{"One answer, spoken whole.", "A second answer follows."}));
}

TEST_F(SpeechTest, PlayedFilesAreRemovedLater) {
    SpeechTiming timing;
    timing.file_keep = 50ms;
    rig.hold = false;
    start(timing);
    speech->speak("Short lived file.");
    ASSERT_TRUE(wait_for([&] { return rig.count("voice-spoken") == 1; }));
    // The name comes from the playback record, since the file itself may already be gone by now.
    // Removal is timed separately from the end of the run, so the check below waits for it.
    const fs::path file = home.path() / "tmp" / rig.played().at(0).file;
    EXPECT_TRUE(wait_for([&] { return !fs::exists(file); }));
}

}  // namespace
}  // namespace pimu::voice
