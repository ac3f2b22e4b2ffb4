// The listening loop's state machine over scripted audio: quiet room noise and tones the real
// detector cuts into utterances, a transcriber that answers from per-model scripts, a manual
// clock advanced 30 ms per tick, and a speech output whose speaking flag the script sets.
#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "voice/listen_loop.hpp"
#include "voice/server.hpp"

namespace pimu::voice {
namespace {

using namespace std::chrono_literals;

// The key under which the answers of transcribe_command are scripted, since that call names no
// model file.
constexpr std::string_view command_model = "command";

// Answers are queued per model and taken in order, one per call, so a script fixes what each model
// says and not when it is asked. Both transcription calls go through next(), which also records
// the call.
class ScriptedTranscriber : public Transcriber {
public:
    std::map<std::string, std::deque<std::optional<std::string>>, std::less<>> answers;
    std::vector<std::string> calls;
    bool large = false;

    // A model without a script, or one whose queue has run out, answers nullopt, the same as a
    // failed transcription. A scripted nullopt does the same but is taken off the queue, so a test
    // can tell that the call was made.
    std::optional<std::string> next(std::string_view model, std::span<const float> samples) {
        calls.push_back(fmt_call(model, samples));
        auto it = answers.find(model);
        if (it == answers.end() || it->second.empty())
            return std::nullopt;
        auto out = it->second.front();
        it->second.pop_front();
        return out;
    }
    std::optional<std::string> transcribe(std::span<const float> samples, std::string_view model_file, std::string_view,
                                          std::optional<std::string_view>) override {
        return next(model_file, samples);
    }
    // This call can't report a failure, so an unscripted or failed answer becomes empty text.
    std::string transcribe_command(std::span<const float> samples) override {
        return next(command_model, samples).value_or("");
    }
    bool has_large_model() const override { return large; }

private:
    // The samples are left out of the record: tests count the calls and don't look at the audio.
    static std::string fmt_call(std::string_view model, std::span<const float>) { return std::string(model); }
};

// One step of a script: audio for a while, or a change of the flags or of speech output.
struct Step {
    // Quiet and Speech take up time; the other kinds change a flag or the speech output between
    // two ticks, without moving the clock.
    enum Kind { Quiet, Speech, StartSpeaking, Mute, Unmute, ListenAgain, Monitor } kind;
    double seconds = 0;
    std::string spoken;  // StartSpeaking: the text given to speech
};
Step quiet(double s) {
    return {Step::Quiet, s};
}
Step speech(double s) {
    return {Step::Speech, s};
}

// Speech output as the script drives it: it speaks from StartSpeaking until a stop, which it
// notices `stop_lag` ticks later (the real one ends its player at its next poll).
class ScriptedSpeech : public SpeechControl {
public:
    bool on = false;
    std::string text;
    int stops = 0;
    int stop_lag = 0;

    [[nodiscard]] bool speaking() const override { return on; }
    [[nodiscard]] std::string last_spoken() const override { return text; }
    // With no lag the flag falls inside this call, so the caller sees speech ended at once. With a
    // lag the flag stays up while tick() counts down, and a second stop would start the count
    // again; `stops` shows whether that happened.
    void stop_speaking() override {
        ++stops;
        m_lag_left = stop_lag;
        if (stop_lag == 0)
            on = false;
    }
    // One tick of the clock.
    void tick() {
        // Zero and the initial -1 both mean that no stop is pending, so speech that nobody stopped
        // goes on. With a lag of 10, the tenth call after the stop clears the flag.
        if (m_lag_left > 0 && --m_lag_left == 0)
            on = false;
    }

private:
    int m_lag_left = -1;
};

// Joins a real Listener to the scripted parts and records what it sends out. The callbacks capture
// `this`, so a Loop has to stay at its address. The listener is declared after the flags, the
// parts and the records, and so is destroyed before them.
class Loop {
public:
    // Points into the object that `parts` owns, so that a test can fill in the answers after the
    // listener has been built.
    ScriptedTranscriber* transcriber;
    std::shared_ptr<LoopParts> parts = std::make_shared<LoopParts>();
    Flags flags;
    Clock::time_point now{};
    Clock::time_point start{};
    std::shared_ptr<ScriptedSpeech> speech = std::make_shared<ScriptedSpeech>();
    std::vector<std::string> events;  // "name" or "name:payload", the duck as "duck:on/off"
    // Runs parallel to `events`: record() appends to both, and time_of() relies on the equal
    // indexes.
    std::vector<double> event_times;
    std::vector<double> levels;
    std::vector<std::string> log;
    std::unique_ptr<Listener> listener;
    // The fixed seed gives the detector the same room noise on each run.
    std::mt19937 rng{7};
    double phase = 0;

    Loop() {
        auto t = std::make_shared<ScriptedTranscriber>();
        transcriber = t.get();
        parts->transcriber = t;
        parts->speech = speech;
        parts->duck = [this](bool on) { record(on ? "duck:on" : "duck:off"); };
        parts->to_island = [this](std::string_view e, const Json& p) { island(e, p); };
        // Dumps the payload as JSON even when it is a string, which would then keep its quotes,
        // unlike in island().
        parts->to_all = [this](std::string_view e, const Json& p) { record(std::string(e) + ":" + p.dump()); };
        parts->log = [this](std::string line) { log.push_back(std::move(line)); };
        parts->now = [this] { return now; };
        parts->ui_language = [] { return std::string("en"); };
        // The work runs inside the call, so a partial transcript arrives in the tick that asked
        // for it and the order of events doesn't depend on threads.
        parts->spawn_partial = [](std::function<void()> work) { work(); };
        listener = std::make_unique<Listener>(parts, flags);
    }

    // Meter levels go to their own list, as they come many times a second and would bury the event
    // sequences. A null payload leaves the bare name, a string is appended without quotes, and
    // other payloads are dumped as JSON.
    void island(std::string_view e, const Json& p) {
        if (e == "voice-level") {
            levels.push_back(p.get<double>());
            return;
        }
        record(p.is_null() ? std::string(e) : std::string(e) + ":" + (p.is_string() ? p.get<std::string>() : p.dump()));
    }
    void record(std::string e) {
        events.push_back(std::move(e));
        event_times.push_back(std::chrono::duration<double>(now - start).count());
    }

    // Voiced audio comes in syllables, 210 ms of tone and 90 ms of the room, so that the
    // detector's floor (the quietest fifth of the last 3 s) stays the room's.
    std::vector<float> chunk(bool voiced) {
        // 480 samples at 16 kHz are the 30 ms that run() adds to the clock for each chunk.
        std::vector<float> out(480);
        std::uniform_real_distribution<float> noise(-0.002F, 0.002F);
        // The counter moves only on voiced chunks, seven with tone and three without. Quiet sets
        // it back to zero, so speech after a pause begins with tone.
        bool tone = voiced && syllable++ % 10 < 7;
        if (!voiced)
            syllable = 0;
        for (auto& s : out) {
            s = noise(rng);
            if (tone) {
                s += 0.2F * static_cast<float>(std::sin(phase));
                // The phase is kept between chunks, so a tone that runs over several of them has
                // no jump at the joins.
                phase += 2 * M_PI * 220 / 16000;
            }
        }
        return out;
    }
    int syllable = 0;

    // May be called again on the same Loop: clock, flags, window and speech output carry on from
    // where the last script left them.
    void run(const std::vector<Step>& script) {
        for (const auto& step : script) {
            switch (step.kind) {
                case Step::StartSpeaking:
                    speech->on = true;
                    speech->text = step.spoken;
                    // Inside the switch this continues the loop over the steps, so the ticks below
                    // are skipped.
                    continue;
                case Step::Mute:
                    flags.muted = true;
                    continue;
                case Step::Unmute:
                    flags.muted = false;
                    continue;
                case Step::ListenAgain:
                    flags.listen_again = true;
                    continue;
                case Step::Monitor:
                    flags.monitor = true;
                    continue;
                case Step::Quiet:
                case Step::Speech:
                    break;
            }
            // Rounds instead of cutting off, since 0.03 has no exact binary form and a quotient
            // just under a whole number would lose a tick. A step of 0.1 s is 3.33 ticks and
            // becomes 3.
            int ticks = static_cast<int>(std::lround(step.seconds / 0.03));
            for (int i = 0; i < ticks; ++i) {
                // Clock and speech output move before the listener, which thus sees the new time
                // and, when a stop's lag has run out, speech already ended.
                now += 30ms;
                speech->tick();
                listener->tick(chunk(step.kind == Step::Speech));
            }
        }
    }

    // The events without the monitor's level reports.
    std::vector<std::string> island_events() const {
        // The filter's prefix ends in a colon, so "voice-debug-heard:" events are kept.
        std::vector<std::string> out;
        for (const auto& e : events)
            if (!e.starts_with("voice-debug:"))
                out.push_back(e);
        return out;
    }
    // Gives the time of the first event with this prefix in seconds since the start, or -1 if
    // there was none. Tests also use -1 to show that an event didn't happen.
    double time_of(std::string_view prefix) const {
        for (std::size_t i = 0; i < events.size(); ++i)
            if (events[i].starts_with(prefix))
                return event_times[i];
        return -1;
    }
};

using Answers = std::map<std::string, std::deque<std::optional<std::string>>, std::less<>>;
using Strings = std::vector<std::string>;

// One scripted run. `expected` is the whole sequence of events, so an extra event fails the case
// just as a missing one does.
struct Case {
    const char* name;
    Answers answers;
    std::vector<Step> script;
    Strings expected;
};

const std::string tiny(tiny_model.file);
const std::string base(base_model.file);
const std::string cmd(command_model);

TEST(ListenLoop, EventSequences) {
    // In the first case the tiny model's text opens the window, and what follows the name is shown
    // as a partial; the command transcription then gives the text that is delivered. In the
    // unfinished requests "open the" is held back as a partial, and the next piece is joined to it
    // with a space: "open the" and "door" arrive as "open the door".
    const Case cases[] = {
        {"wake words and a request in one breath",
         {{tiny, {"Pimu, open Safari."}}, {cmd, {"Pimu, open Safari."}}},
         {quiet(1), speech(1.2), quiet(3)},
         {"voice-wake", "duck:on", "voice-partial:open Safari.", "voice-thinking", "duck:off",
          "voice-heard:open Safari."}},
        {"the name alone, then silence",
         {{tiny, {"Pimu."}}},
         {quiet(1), speech(0.6), quiet(9)},
         {"voice-wake", "duck:on", "duck:off", "voice-nothing"}},
        {"an unfinished request waits for the rest, and is delivered even when still unfinished",
         {{tiny, {"Pimu."}}, {cmd, {"open the", "and"}}},
         {quiet(1), speech(0.6), quiet(1), speech(1), quiet(0.9), speech(0.6), quiet(3)},
         {"voice-wake", "duck:on", "voice-thinking", "voice-partial:open the", "voice-thinking", "duck:off",
          "voice-heard:open the and"}},
        {"an unfinished request completed",
         {{tiny, {"Pimu."}}, {cmd, {"open the", "door"}}},
         {quiet(1), speech(0.6), quiet(1), speech(1), quiet(0.9), speech(0.6), quiet(3)},
         {"voice-wake", "duck:on", "voice-thinking", "voice-partial:open the", "voice-thinking", "duck:off",
          "voice-heard:open the door"}},
        {"a caption phrase in the window is nothing",
         {{tiny, {"Pimu."}}, {cmd, {"Thank you."}}},
         {quiet(1), speech(0.6), quiet(1), speech(1), quiet(3)},
         {"voice-wake", "duck:on", "voice-thinking", "duck:off", "voice-nothing"}},
        {"a control phrase without the name",
         {{tiny, {"Stop."}}},
         {quiet(1), speech(0.6), quiet(2)},
         {"voice-control:stop"}},
        {"speech without the name is dropped",
         {{tiny, {"The weather is nice today and tomorrow"}}},
         {quiet(1), speech(3.5), quiet(2)},
         {}},
        {"a failed wake transcription is nothing heard", {{tiny, {std::nullopt}}}, {quiet(1), speech(1), quiet(2)}, {}},
        {"a better model finds the name the tiny one missed",
         {{tiny, {"Nemo."}}, {base, {"Pimu."}}},
         {Step{Step::Monitor}, quiet(1), speech(0.6), quiet(1)},
         {"voice-debug-heard:{\"seconds\":1.32,\"text\":\"Pimu.\",\"wake\":true}", "voice-wake", "duck:on"}},
        {"the assistant's own voice is ignored, a spoken stop ends it",
         {{tiny, {"it is three o'clock", "Stop."}}},
         {quiet(1), Step{Step::StartSpeaking, 0, "It is three o'clock in the afternoon."}, speech(1), quiet(1),
          speech(0.6), quiet(1)},
         {"voice-control:stop"}},
        {"the wake words interrupt speech and open a short window",
         {{tiny, {"Pimu, what time is it"}}},
         {quiet(1), Step{Step::StartSpeaking, 0, "Here is the weather."}, speech(1.2), quiet(3)},
         {"voice-control:stop", "voice-wake", "duck:on", "voice-partial:what time is it", "voice-thinking", "duck:off",
          "voice-heard:what time is it"}},
        {"music in a follow-up window",
         {},
         {quiet(1), Step{Step::ListenAgain}, quiet(0.3), speech(10.5), quiet(1)},
         {"voice-listening", "duck:off", "voice-nothing"}},
        {"a muted window closes silently and the volume stays down",
         {{tiny, {"Pimu."}}},
         {quiet(1), speech(0.6), quiet(0.6), Step{Step::Mute}, quiet(9), speech(1), quiet(1)},
         {"voice-wake", "duck:on"}},
        {"listen again while a window is open restarts it as a follow-up",
         {{tiny, {"Pimu."}}},
         {quiet(1), speech(0.6), quiet(0.6), Step{Step::ListenAgain}, quiet(8)},
         {"voice-wake", "duck:on", "voice-listening", "duck:off", "voice-nothing"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Loop loop;
        loop.transcriber->answers = c.answers;
        loop.run(c.script);
        EXPECT_EQ(loop.island_events(), c.expected);
        // Checks the other direction: the events alone wouldn't show that a scripted transcription
        // was never asked for.
        for (const auto& [model, left] : loop.transcriber->answers)
            EXPECT_TRUE(left.empty()) << model << " was asked less than scripted";
    }
}

TEST(ListenLoop, WindowsCloseOnTheirDeadlines) {
    {
        // 1.5 s are 50 ticks. The wake event marks the end of the utterance here, because the name
        // and the request came in one breath.
        SCOPED_TRACE("a request is delivered 1.5 s after the utterance ended");
        Loop loop;
        loop.transcriber->answers = {{tiny, {"Pimu, open Safari."}}, {cmd, {"Pimu, open Safari."}}};
        loop.run({quiet(1), speech(1.2), quiet(3)});
        double woke = loop.time_of("voice-wake"), heard = loop.time_of("voice-heard");
        // time_of() gives -1 for a missing event, and the difference below would mean nothing
        // then.
        ASSERT_GT(woke, 0);
        EXPECT_NEAR(heard - woke, 1.5, 0.05);
    }
    {
        SCOPED_TRACE("the name alone waits 7 s");
        Loop loop;
        loop.transcriber->answers = {{tiny, {"Pimu."}}};
        loop.run({quiet(1), speech(0.6), quiet(9)});
        // 7 s are 233.3 ticks, so the deadline is noticed at a tick slightly after it; the
        // tolerance covers more than one tick.
        EXPECT_NEAR(loop.time_of("voice-nothing") - loop.time_of("voice-wake"), 7.0, 0.05);
        EXPECT_FALSE(loop.listener->window_open());
    }
    {
        SCOPED_TRACE("no deadline while the user speaks");
        Loop loop;
        loop.transcriber->answers = {{tiny, {"Pimu."}}, {cmd, {"play some music please"}}};
        // The name ends at 1.6 s and the request runs from 6.6 s to 10.6 s, so the seven-second
        // wait would run out in the middle of it. The window has to stay open until the speaker
        // has finished.
        loop.run({quiet(1), speech(0.6), quiet(5), speech(4), quiet(2)});
        EXPECT_EQ(loop.time_of("voice-nothing"), -1);
        EXPECT_EQ(loop.island_events().back(), "voice-heard:play some music please");
    }
}

TEST(ListenLoop, TheMeterAndPartialTranscriptsFollowALongRequest) {
    Loop loop;
    // Three models take part: the tiny one hears the name, the base one gives the two partials
    // while speech goes on, and the command transcription gives the final text. The final text
    // replaces the partials and isn't joined to them.
    loop.transcriber->answers = {
        {tiny, {"Pimu."}}, {base, {"turn on", "turn on the lights"}}, {cmd, {"turn on the lights in the kitchen"}}};
    loop.run({quiet(1), speech(0.6), quiet(1.2), speech(2.5), quiet(2)});
    Strings expected = {"voice-wake",
                        "duck:on",
                        "voice-partial:turn on",
                        "voice-partial:turn on the lights",
                        "voice-thinking",
                        "duck:off",
                        "voice-heard:turn on the lights in the kitchen"};
    EXPECT_EQ(loop.island_events(), expected);
    // At most one meter report per 80 ms, each between 0 and 1, the loud part above the quiet.
    ASSERT_GT(loop.levels.size(), 20U);
    // 5 s at one report per 80 ms would be 62.5, so at most 62 may arrive. The script lasts 7.3 s
    // in all, but the window is open for just a part of it.
    EXPECT_LT(loop.levels.size(), 5.0 / 0.08);
    for (double v : loop.levels) {
        EXPECT_GE(v, 0.0);
        EXPECT_LE(v, 1.0);
    }
    // The tone's amplitude of 0.2 is an RMS of about 0.14, above the 0.1 at which the meter is
    // already full.
    EXPECT_GT(*std::max_element(loop.levels.begin(), loop.levels.end()), 0.8);
    // Noise spread evenly over ±0.002 has an RMS near 0.00115, about -59 dB, which the meter shows
    // as roughly 0.45.
    EXPECT_LT(loop.levels.front(), 0.5);  // the room alone
}

TEST(ListenLoop, MeterFormula) {
    struct Row {
        float rms;
        double level;
    };
    // The rows fit a scale that is linear in decibels, from 0 at -90 dB to 1 at -20 dB: an RMS of
    // 0.001 is -60 dB, and 30 / 70 = 0.4285714. Louder input stays at 1, and silence and NaN give
    // 0.
    const Row rows[] = {{0.0F, 0.0}, {0.0000316F, 0.0}, {0.001F, 0.4285714},
                        {0.1F, 1.0}, {1.0F, 1.0},       {std::nanf(""), 0.0}};
    for (const auto& r : rows)
        EXPECT_NEAR(meter_level(r.rms), r.level, 1e-4) << r.rms;
}

TEST(ListenLoop, OwnVoiceTest) {
    struct Row {
        const char* heard;
        const char* spoken;
        bool own;
    };
    // The share is counted over the heard words, not the spoken ones, so a short piece of a long
    // answer still counts as an echo. With nothing spoken there is nothing to echo.
    const Row rows[] = {
        {"it is three o'clock", "It is three o'clock in the afternoon.", true},
        {"It is three [music] o'clock", "It is three o'clock.", true},
        {"stop", "stop the music", false},                          // one word is never taken as an echo
        {"it is three thirty", "It is three o'clock.", false},      // 3 of 4 words: 75 %
        {"it is three o'clock now", "It is three o'clock.", true},  // 4 of 5: 80 %
        {"open the door", "", false},
    };
    for (const auto& r : rows)
        EXPECT_EQ(is_own_voice(r.heard, r.spoken), r.own) << r.heard;
}

TEST(ListenLoop, AnInterruptionKeepsItsWindowWhileSpeechEnds) {
    Loop loop;
    // While the lag runs, the new window is open and the speaking flag is still up, a state in
    // which a window would otherwise be closed. The window opened by the interruption has to
    // outlast it.
    loop.speech->stop_lag = 10;  // speech output notices the stop 300 ms later
    loop.transcriber->answers = {{tiny, {"Pimu."}}, {cmd, {"what time is it"}}};
    loop.run({quiet(1), Step{Step::StartSpeaking, 0, "The weather today is sunny."}, speech(0.6), quiet(0.5), speech(1),
              quiet(2)});
    Strings expected = {"voice-control:stop", "voice-wake", "duck:on",
                        "voice-thinking",     "duck:off",   "voice-heard:what time is it"};
    EXPECT_EQ(loop.island_events(), expected);
    // The listener asks for the stop once and doesn't repeat it on the ticks where speech is still
    // running out.
    EXPECT_EQ(loop.speech->stops, 1);
}

TEST(ListenLoop, SpeakingClosesAWindowAndMuteDropsEverything) {
    Loop loop;
    loop.transcriber->answers = {{tiny, {"Pimu."}}};
    loop.run({quiet(1), speech(0.6), quiet(0.6)});
    EXPECT_TRUE(loop.listener->window_open());
    loop.run({Step{Step::StartSpeaking, 0, "Sure."}, quiet(0.1)});
    EXPECT_FALSE(loop.listener->window_open());
    // Cleared by hand, since the steps below are about mute and not about speech output that is
    // still on.
    loop.speech->on = false;
    // Both flags are set before the next tick, so the request to listen again meets a listener
    // that is already muted. It must not come back after Unmute, which is why a quiet second
    // follows.
    loop.run({Step{Step::Mute}, Step{Step::ListenAgain}, speech(1), quiet(1), Step{Step::Unmute}, quiet(1)});
    EXPECT_FALSE(loop.flags.listen_again.load()) << "mute clears a pending listen-again";
    // The one call is the wake transcription from the first script.
    EXPECT_EQ(loop.transcriber->calls.size(), 1U) << "nothing is transcribed while muted";
    Strings expected = {"voice-wake", "duck:on"};
    EXPECT_EQ(loop.island_events(), expected);
}

// Outside these states the loop only waits for the wake words and takes its audio in long blocks.
TEST(ListenLoop, AttentiveWhileAWindowIsOpenTheMonitorIsOnOrTheAssistantSpeaks) {
    struct Row {
        const char* name;
        Answers answers;
        std::vector<Step> script;
        bool attentive;
    };
    const Row rows[] = {
        {"a quiet room", {}, {quiet(2)}, false},
        {"speech without the name", {{tiny, {"The weather is nice"}}}, {quiet(1), speech(1), quiet(1)}, false},
        {"the name opened a window", {{tiny, {"Pimu."}}}, {quiet(1), speech(0.6), quiet(1)}, true},
        {"the window closed on its deadline", {{tiny, {"Pimu."}}}, {quiet(1), speech(0.6), quiet(8)}, false},
        {"a window closed by mute",
         {{tiny, {"Pimu."}}},
         {quiet(1), speech(0.6), quiet(0.3), Step{Step::Mute}, quiet(1)},
         false},
        {"a follow-up window", {}, {quiet(1), Step{Step::ListenAgain}, quiet(1)}, true},
        {"the monitor", {}, {Step{Step::Monitor}, quiet(1)}, true},
        {"the assistant speaks", {}, {quiet(1), Step{Step::StartSpeaking, 0, "Hello there."}, quiet(1)}, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Loop loop;
        loop.transcriber->answers = r.answers;
        loop.run(r.script);
        // Read once, after the last tick, so a row says what state its script ends in and nothing
        // about the way there.
        EXPECT_EQ(loop.listener->attentive(), r.attentive);
    }
}

TEST(ListenLoop, UnaddressedSpeechReachesTheLogOnlyWhileMonitoring) {
    for (bool monitor : {false, true}) {
        SCOPED_TRACE(monitor ? "monitoring" : "not monitoring");
        Loop loop;
        loop.flags.monitor = monitor;
        // Both models give the same text, so asking the better one for a missed name changes
        // nothing in the outcome.
        loop.transcriber->answers = {{tiny, {"pass the salt"}}, {base, {"pass the salt"}}};
        loop.run({quiet(1), speech(0.6), quiet(1)});
        // back() on an empty log would be undefined, so the test ends here if nothing was logged.
        ASSERT_FALSE(loop.log.empty());
        const std::string& line = loop.log.back();
        // The utterance is longer than the 0.6 s of speech because the detector's cut includes
        // some of the room's audio.
        EXPECT_TRUE(line.starts_with("voice: utterance 1.3 s, wake=no")) << line;
        // The words may be in the line exactly when the monitor is on, so the comparison checks
        // both directions.
        EXPECT_EQ(line.find("salt") != std::string::npos, monitor) << line;
        bool debug_heard = std::any_of(loop.events.begin(), loop.events.end(),
                                       [](const std::string& e) { return e.starts_with("voice-debug-heard"); });
        EXPECT_EQ(debug_heard, monitor);
    }
}

}  // namespace
}  // namespace pimu::voice
