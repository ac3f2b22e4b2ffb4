/*
 * Runs voice mode from the microphones to the recognised request. listen_loop paces the
 * microphones and hands each chunk to Listener::tick, which picks one branch by the state: muted,
 * an answer being spoken, a wish to listen again, waiting for the wake words, or taking a command.
 * An open window, kept as m_deadline, separates the last two: m_wake is fed while it is closed and
 * m_command while it is open. Text gathered so far waits in m_pending until deliver_heard sends it
 * to the island.
 */
#include "voice/listen_loop.hpp"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "voice/microphone.hpp"
#include "voice/phrases.hpp"
#include "voice/server.hpp"

namespace pimu::voice {

namespace {

using std::chrono::milliseconds;

bool is_speaking(const LoopParts& parts) {
    return parts.speech && parts.speech->speaking();
}

constexpr double samples_per_second = 16000.0;
// The time given to go on speaking: 7 s after the wake words alone or when asked to listen again,
// 1.5 s after a request that sounds complete, 1.2 s after one that does not.
constexpr milliseconds wake_window{7000};
constexpr milliseconds request_window{1500};
constexpr milliseconds unfinished_window{1200};
// What the speech servers end or pad a transcript with.
constexpr std::string_view transcript_blanks = " \t\r\n";

std::vector<std::string> split_words(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string w; in >> w;)
        out.push_back(std::move(w));
    return out;
}

std::size_t word_count(std::string_view text) {
    return split_words(std::string(text)).size();
}

double seconds_of(const std::vector<float>& utterance) {
    return static_cast<double>(utterance.size()) / samples_per_second;
}

Json number_or_null(double v) {
    return std::isfinite(v) ? Json(v) : Json(nullptr);
}

}  // namespace

// Tells an echo of the answer from a person: at least 80 % of the heard words must occur in the
// spoken text, in any order. Four of five pass (40 >= 40), three of four do not (30 < 32). A
// single word is never taken as an echo, so a one-word command gets through even when the answer
// contains that word.
bool is_own_voice(std::string_view transcript, std::string_view spoken) {
    auto heard = split_words(listen::simplify(listen::normalize(transcript)));
    auto said = split_words(listen::simplify(spoken));
    if (heard.size() < 2)
        return false;
    std::size_t found = std::count_if(heard.begin(), heard.end(), [&](const std::string& w) {
        return std::find(said.begin(), said.end(), w) != said.end();
    });
    return found * 10 >= heard.size() * 8;
}

// Spreads the loudness on a logarithmic scale: 0.1 gives (-1 + 4.5) / 3.5 = 1, 0.01 gives about
// 0.71, and the least value of 0.000001 gives a negative number that is clamped to 0.
double meter_level(float rms) {
    // fmax: a loudness that is not a number counts as silence.
    double v = (std::log10(std::fmax(static_cast<double>(rms), 0.000001)) + 4.5) / 3.5;
    return std::clamp(v, 0.0, 1.0);
}

Listener::Listener(std::shared_ptr<const LoopParts> parts, Flags& flags) : m_parts(std::move(parts)), m_flags(flags) {
    auto start = m_parts->now();
    m_last_debug = m_last_level = m_last_partial = start;
}

bool Listener::attentive() const {
    return m_deadline.has_value() || m_flags.monitor.load() || is_speaking(*m_parts);
}

const listen::Detector& Listener::active_detector() const {
    return m_deadline ? m_command : m_wake;
}

void Listener::island(std::string_view event, std::string text) {
    m_parts->to_island(event, Json(std::move(text)));
}

void Listener::island(std::string_view event) {
    m_parts->to_island(event, Json());
}

void Listener::emit_debug_heard(std::string_view text, bool wake, double seconds) {
    if (!m_flags.monitor.load())
        return;
    Json payload;
    payload["seconds"] = number_or_null(seconds);
    payload["text"] = listen::normalize(text);
    payload["wake"] = wake;
    m_parts->to_all("voice-debug-heard", payload);
}

void Listener::close_window() {
    m_deadline.reset();
    m_interrupted = false;
}

void Listener::open_window(milliseconds in) {
    m_deadline = m_parts->now() + in;
}

// The order of the tests matters. Muting comes first; a spoken answer comes before the
// listen-again flag, which is left set while speaking_branch runs. m_interrupted is for wake words
// heard during an answer: speaking() may still be true on the next ticks, and without the flag
// speaking_branch would close the window it has just opened.
void Listener::tick(std::span<const float> chunk) {
    if (chunk.empty())
        return;
    const auto now = m_parts->now();
    const float chunk_rms = rms(chunk);
    if (m_flags.monitor.load() && now - m_last_debug >= milliseconds(100)) {
        m_last_debug = now;
        const auto& detector = active_detector();
        Json payload;
        payload["level"] = number_or_null(chunk_rms);
        // The same rule as in Detector::is_speech, so the monitor shows the line that decides.
        payload["threshold"] = number_or_null(std::max(3.0 * detector.floor(), 0.0004));
        payload["speaking"] = detector.in_utterance();
        m_parts->to_all("voice-debug", payload);
    }
    bool speaking = is_speaking(*m_parts);
    if (!speaking)
        m_interrupted = false;
    if (m_flags.muted.load())
        muted_branch();
    else if (speaking && !m_interrupted)
        speaking_branch(chunk);
    else if (m_flags.listen_again.exchange(false))
        listen_again_branch();
    else if (!m_deadline)
        wake_branch(chunk);
    else
        command_branch(chunk, chunk_rms);
}

// Repeated on each tick while muted, so no half-heard utterance carries over, and a listen-again
// wish made meanwhile is dropped.
void Listener::muted_branch() {
    m_wake.reset();
    m_command.reset();
    close_window();
    m_flags.listen_again.store(false);
}

// Listens for the user while an answer is spoken. An utterance must have a fitting length and must
// not be an echo of last_spoken() before it is tried as a control phrase and then as the wake
// words. tick comes here only when speaking() was true, so m_parts->speech is set and
// stop_speaking needs no test before it.
void Listener::speaking_branch(std::span<const float> chunk) {
    m_command.reset();
    for (const auto& utterance : m_wake.push(chunk)) {
        double d = seconds_of(utterance);
        if (d < 0.3 || d > 4.0)
            continue;
        auto heard = m_parts->transcriber->transcribe(utterance, tiny_model.file, "en", wake_prompt);
        if (!heard)
            continue;
        auto spoken = m_parts->speech ? m_parts->speech->last_spoken() : std::string();
        if (text::trim_ascii(*heard, transcript_blanks).empty() || is_own_voice(*heard, spoken))
            continue;
        if (auto action = listen::control_action(*heard)) {
            m_parts->log(fmt::format("voice: {} while speaking", control_word(*action)));
            m_parts->speech->stop_speaking();
            island("voice-control", std::string(control_word(*action)));
            close_window();
            return;
        }
        if (listen::match_wake(*heard)) {
            m_parts->log("voice: interrupted by the wake words");
            m_parts->speech->stop_speaking();
            island("voice-control", "stop");
            auto request = listen::finish_text(listen::clean_command(*heard));
            island("voice-wake");
            m_parts->duck(true);
            // With two words or more the request came along with the wake words, so it is kept and
            // the short window only waits for a continuation; otherwise the request is still to
            // come.
            if (word_count(request) >= 2) {
                m_pending = request;
                island("voice-partial", request);
                open_window(unfinished_window);
            } else {
                m_pending.clear();
                open_window(wake_window);
            }
            m_extended = false;
            m_interrupted = true;
            return;
        }
    }
    close_window();
}

void Listener::listen_again_branch() {
    m_command.reset();
    m_pending.clear();
    open_window(wake_window);
    island("voice-listening");
    m_extended = false;
    m_follow_up = true;
}

// Tries up to three models on one utterance, the smallest first: tiny on each of fitting length,
// base up to 4.0 s when the text calls for it, large up to 3.5 s when it is there. A further model
// is asked only while rest is empty, so a clear hit, or a sound longer than 4.0 s, costs one pass
// of the wake test.
void Listener::wake_branch(std::span<const float> chunk) {
    auto& transcriber = *m_parts->transcriber;
    for (const auto& utterance : m_wake.push(chunk)) {
        double d = seconds_of(utterance);
        if (d < 0.3 || d > 6.0)
            continue;
        std::string heard = transcriber.transcribe(utterance, tiny_model.file, "en", wake_prompt).value_or("");
        if (d <= 2.5) {
            if (auto action = listen::control_action(heard)) {
                m_parts->log(fmt::format("voice: {}", control_word(*action)));
                island("voice-control", std::string(control_word(*action)));
                continue;
            }
        }
        auto rest = listen::match_wake(heard);
        // second_look reports its own better text to the monitor; this flag keeps the first text
        // from being reported as a second hit below.
        const bool in_first = rest.has_value();
        // A second look with a better model for what sounds like an attempt at the name.
        auto second_look = [&](std::string_view model) {
            auto better = transcriber.transcribe(utterance, model, "en", wake_prompt);
            if (!better)
                return;
            rest = listen::match_wake(*better);
            if (rest)
                emit_debug_heard(*better, true, d);
        };
        if (!rest && d <= 4.0 && listen::needs_second_pass(heard, d))
            second_look(base_model.file);
        if (!rest && d <= 3.5 && transcriber.has_large_model() &&
            (listen::looks_like_wake(heard) || listen::needs_second_pass(heard, d)))
            second_look(large_model.file);
        // What was said near the computer without the name is nobody's business but the user's:
        // its words reach the log only while the user watches the monitor.
        std::string detail;
        if (!rest && d <= 3.5 && m_flags.monitor.load())
            detail = fmt::format(" (heard \"{}\")", text::trim_ascii(heard, transcript_blanks));
        m_parts->log(fmt::format("voice: utterance {:.1f} s, wake={}{}", d, rest ? "yes" : "no", detail));
        if (!rest) {
            emit_debug_heard(heard, false, d);
            continue;
        }
        if (in_first)
            emit_debug_heard(heard, true, d);
        island("voice-wake");
        m_parts->duck(true);
        if (word_count(*rest) < 2) {
            m_pending.clear();
            m_command.reset();
            open_window(wake_window);
        } else {
            // The request is transcribed anew from the same audio, wake words included. If that
            // gives nothing usable the first text serves, and if cleaning leaves nothing, the text
            // from match_wake does.
            std::string request = transcriber.transcribe_command(utterance);
            if (text::trim_ascii(request, transcript_blanks).empty() && !listen::match_wake(request))
                request = heard;
            auto cleaned = listen::clean_command(request);
            m_pending = listen::finish_text(cleaned.empty() ? *rest : cleaned);
            island("voice-partial", m_pending);
            m_command.reset();
            open_window(sounds_unfinished(m_pending) ? unfinished_window : request_window);
        }
        m_extended = false;
        return;
    }
}

// Comes with a deadline set, as tick has checked. An utterance in progress returns before the
// deadline is looked at, so a long request is not cut off by its window.
void Listener::command_branch(std::span<const float> chunk, float chunk_rms) {
    const auto now = m_parts->now();
    if (now - m_last_level >= milliseconds(80)) {
        m_last_level = now;
        m_parts->to_island("voice-level", Json(meter_level(chunk_rms)));
    }
    auto finished = m_command.push(chunk);
    if (!finished.empty()) {
        take_command(finished.front());  // any others of this tick are dropped
        return;
    }
    if (m_command.in_utterance()) {
        // Previews start once 16,000 samples (1 s) are there, at least 900 ms apart and one at a
        // time.
        if (m_command.utterance_length() >= static_cast<std::size_t>(samples_per_second) &&
            now - m_last_partial >= milliseconds(900) && !m_partial_busy->load())
            start_partial();
        return;  // no deadline while the user speaks
    }
    if (now < *m_deadline)
        return;
    if (!m_pending.empty()) {
        island("voice-thinking");
        deliver_heard(m_pending);
        m_pending.clear();
    } else {
        m_parts->duck(false);
        island("voice-nothing");
    }
    // m_wake got no audio while the window was open, so what it still holds must not be joined to
    // new sound.
    m_wake.reset();
    m_extended = false;
    close_window();
}

void Listener::take_command(const std::vector<float>& utterance) {
    double d = seconds_of(utterance);
    if (m_follow_up && d >= 10.0) {
        m_parts->log("voice: long sound with no pause after an answer, taken as music");
        m_parts->duck(false);
        island("voice-nothing");
        m_wake.reset();
        close_window();
        m_follow_up = false;
        return;
    }
    island("voice-thinking");
    auto started = m_parts->now();
    std::string heard = m_parts->transcriber->transcribe_command(utterance);
    std::chrono::duration<double> took = m_parts->now() - started;
    m_parts->log(fmt::format("voice: command heard in {:.2f} s", took.count()));
    // What came before the pause is put in front, so the whole request is judged and not just its
    // last part.
    auto joined = listen::finish_text(m_pending + " " +
                                      std::string(text::trim_ascii(listen::normalize(heard), transcript_blanks)));
    if (joined.empty()) {
        m_pending.clear();
        m_parts->duck(false);
        island("voice-nothing");
        m_wake.reset();
        m_extended = false;
        close_window();
    } else if (!sounds_unfinished(joined) || m_extended) {
        m_pending.clear();
        deliver_heard(joined);
        m_wake.reset();
        m_extended = false;
        close_window();
    } else {
        // The text sounds unfinished, so it waits 1.2 s for more. m_extended allows this once: the
        // next utterance goes out however it sounds, and if none comes, command_branch delivers
        // m_pending at the deadline.
        m_pending = joined;
        island("voice-partial", joined);
        m_command.reset();
        open_window(unfinished_window);
        m_extended = true;
    }
    m_follow_up = false;
}

void Listener::start_partial() {
    m_last_partial = m_parts->now();
    // Set before the job starts and cleared as its last step, also when the transcription failed;
    // until then command_branch starts no other.
    m_partial_busy->store(true);
    std::string language = m_parts->ui_language().starts_with("en") ? "en" : "auto";
    // The job holds copies and shared pointers and nothing of the Listener itself, so it may
    // finish after the Listener is gone. The samples are a copy because m_command goes on adding
    // to its own.
    m_parts->spawn_partial(
        [parts = m_parts, busy = m_partial_busy, samples = m_command.utterance(), pending = m_pending, language] {
            auto heard = parts->transcriber->transcribe(samples, base_model.file, language, std::nullopt);
            if (heard) {
                auto text = listen::finish_text(pending + " " + listen::normalize(*heard));
                if (!text.empty() && !is_speaking(*parts))
                    parts->to_island("voice-partial", Json(text));
            }
            busy->store(false);
        });
}

// The way out for a finished request: empty text counts as nothing heard, a control phrase goes
// out as "voice-control" and the rest as "voice-heard". The volume is restored in the first and
// the last case.
void Listener::deliver_heard(std::string_view text) {
    auto request = listen::finish_text(text);
    if (request.empty()) {
        m_parts->duck(false);
        island("voice-nothing");
        return;
    }
    if (auto action = listen::control_action(request)) {
        island("voice-control", std::string(control_word(*action)));  // the volume stays lowered
        return;
    }
    m_parts->duck(false);
    island("voice-heard", request);
}

// Audio a run takes in ticks before it may ask for longer blocks: two seconds.
constexpr std::size_t settled_samples = 32'000;

std::expected<void, std::string> listen_loop(std::shared_ptr<const LoopParts> parts, Flags& flags,
                                             const std::atomic<bool>& stop, platform::AudioInput& input,
                                             const std::function<void()>& start_models,
                                             const std::function<void()>& stop_models, LoopTiming timing) {
    // The microphones come first, so a failure to open them returns before start_models is called
    // and leaves nothing to stop.
    Microphones microphones(input, parts->log);
    microphones.open_all(parts->now());
    if (microphones.empty())
        if (auto opened = microphones.open_default(); !opened)
            return std::unexpected(opened.error());
    start_models();
    // Stops the models on each return from here on, the early one below and a microphone error in
    // the loop included.
    struct AtEnd {
        const std::function<void()>& stop_models;
        ~AtEnd() { stop_models(); }
    } at_end{stop_models};
    Listener listener(parts, flags);
    if (stop.load())
        return {};
    auto last_tick = Clock::now();
    bool attentive = false;
    std::size_t heard = 0;  // samples of the current microphone so far
    for (;;) {
        // A tick without audio would only drain empty buffers, so a tick waits for audio too (up
        // to the silent wait). Attentive, the tick's time passes first and the audio of that time
        // is then usually there; otherwise the long blocks wake the loop when they come, and
        // the tick's time is only the least between two ticks.
        const auto due = last_tick + timing.tick;
        if (attentive)
            std::this_thread::sleep_until(due);
        microphones.wait_for_audio(due + timing.silent_wait);
        std::this_thread::sleep_until(due);
        last_tick = Clock::now();
        auto chunk = microphones.next_chunk(parts->now());
        if (!chunk)
            return std::unexpected(chunk.error());
        listener.tick(*chunk);
        // An empty chunk adds nothing, so the two seconds count audio received and not time
        // passed.
        heard += chunk->size();
        // The first seconds of a run keep the streams as they opened, in ticks: the sound server
        // is still starting them (a change of blocks then may cost the first audio), and the
        // detector has no floor yet.
        attentive = listener.attentive();
        if (heard < settled_samples)
            attentive = true;
        else
            microphones.set_block(attentive ? timing.tick : timing.quiet_block);
        // Looked at once per tick, after the audio was handled, so a stop may have to wait for a
        // transcription in that tick.
        if (stop.load())
            return {};
    }
}

}  // namespace pimu::voice
