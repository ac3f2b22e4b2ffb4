/*
 * Runs voice mode on a thread of its own and starts it again after failures. Mode forwards to a
 * shared Inner, whose set_enabled either starts a thread or raises the stop flag. That thread
 * repeats one_run, which hands freshly built parts to listen_loop, until a run ends without an
 * error, a stop is seen or too many quick failures follow one another. The mutex is held where a
 * run's thread starts and where it ends, so an "on" that meets a run still stopping is remembered
 * and served by that run's last step.
 */
#include "voice/voice.hpp"

#include <pthread.h>

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/app_handle.hpp"
#include "core/flags.hpp"
#include "core/i18n.hpp"
#include "voice/duck.hpp"
#include "voice/server.hpp"
#include "voice/transcription.hpp"

namespace fs = std::filesystem;

namespace pimu::voice {

namespace {

void name_thread(const char* name) {
    pthread_setname_np(pthread_self(), name);
}

// The recogniser of a run: the speech servers, with the command prompt made once per run.
class ServersTranscriber : public Transcriber {
public:
    ServersTranscriber(std::shared_ptr<server::Servers> servers, std::string prompt)
        : m_servers(std::move(servers)), m_prompt(std::move(prompt)) {}

    std::optional<std::string> transcribe(std::span<const float> samples, std::string_view model_file,
                                          std::string_view language, std::optional<std::string_view> prompt) override {
        return m_servers->transcribe(samples, model_file, language, prompt);
    }
    std::string transcribe_command(std::span<const float> samples) override {
        // The language is looked up for each request, while the prompt stays as it was when the
        // run began. The voice:: is needed because this method's name hides the free function.
        return voice::transcribe_command(*m_servers, samples, i18n::current_language(), m_prompt);
    }
    bool has_large_model() const override {
        std::error_code ec;
        return fs::exists(m_servers->models() / large_model.file, ec);
    }

private:
    std::shared_ptr<server::Servers> m_servers;  // a partial transcription may outlive the run
    std::string m_prompt;
};

}  // namespace

bool is_ready(const fs::path& data_dir) {
    auto models = models_dir(data_dir);
    std::error_code ec;
    return find_engine(models).has_value() && fs::exists(models / tiny_model.file, ec) &&
           fs::exists(models / base_model.file, ec);
}

struct Mode::Inner : std::enable_shared_from_this<Mode::Inner> {
    ModeParts parts;
    Flags flags;
    std::shared_ptr<server::Servers> servers;
    std::mutex mutex;                  // the start and end of a run's thread
    bool start_when_ended = false;     // guarded by mutex
    std::vector<std::thread> threads;  // guarded by mutex; every voice thread ever started, joined at the end
    std::jthread models;               // the listening thread's alone

    // parts is declared before servers and so is filled first; servers can then read
    // parts.data_dir although p has been moved from.
    explicit Inner(ModeParts p) : parts(std::move(p)), servers(std::make_shared<server::Servers>(parts.data_dir)) {}

    std::atomic<bool>& stop() { return *parts.stop; }

    // Called with the mutex held, so the windows are told of on and off in the order they happen;
    // to_all must not call set_enabled on the same thread, which would lock the mutex twice.
    void emit_state(bool on) {
        if (parts.to_all)
            parts.to_all("voice-state", Json(on));
    }

    void duck(bool on) {
        if (parts.duck)
            parts.duck->duck_volume(on);
    }

    // Called with mutex held.
    void start_locked() {
        // Lowered before the thread exists: if the thread did it, an off arriving just after the
        // start could be wiped out.
        stop().store(false);
        flags.running.store(true);
        threads.emplace_back([self = shared_from_this()] {
            name_thread("pimu-voice");
            self->run_with_restarts();
        });
        emit_state(true);
    }

    // On, off, on in quick succession: the first starts a thread, the off raises stop, and the
    // second on finds running still true with stop raised, so it only sets start_when_ended. A
    // further off clears that again.
    void set_enabled(bool on) {
        std::lock_guard lock(mutex);
        if (!on) {
            start_when_ended = false;
            if (flags.running.load())
                stop().store(true);
            return;
        }
        if (!parts.input || !is_ready(parts.data_dir)) {
            start_when_ended = false;
            if (flags.running.load())
                stop().store(true);
            return;
        }
        if (flags.running.load()) {
            // A run still ending would leave voice mode off while the setting says on: it starts
            // again once that run has ended.
            if (stop().load())
                start_when_ended = true;
            return;
        }
        start_locked();
    }

    std::shared_ptr<const LoopParts> loop_parts() {
        auto lp = std::make_shared<LoopParts>();
        auto prompt = command_prompt(application_names(application_folders()));
        lp->transcriber = std::make_shared<ServersTranscriber>(servers, std::move(prompt));
        lp->speech = parts.speech;
        // Held weakly, so that whoever still has the parts does not keep Inner alive; once Inner
        // is gone the call does nothing.
        lp->duck = [self = weak_from_this()](bool on) {
            if (auto s = self.lock())
                s->duck(on);
        };
        lp->to_island = parts.to_island;
        lp->to_all = parts.to_all;
        lp->log = parts.log;
        lp->now = [] { return Clock::now(); };
        lp->ui_language = [] { return i18n::current_language(); };
        lp->spawn_partial = [](std::function<void()> work) {
            // Never waited for: it holds what it uses, and emits its own event.
            std::thread([work = std::move(work)] {
                name_thread("pimu-voice-partial");
                work();
            }).detach();
        };
        return lp;
    }

    std::expected<void, std::string> one_run() {
        // One flag per run, shared with that run's models thread: raising it for an ended run
        // leaves the next run's flag untouched.
        auto run_over = std::make_shared<std::atomic<bool>>(false);
        auto start_models = [&] {
            if (models.joinable())
                models.join();
            // Both pointers are captured by value because the thread can go on after one_run has
            // returned; it is joined by the next start_models or by ~Mode.
            models = std::jthread([servers = servers, run_over] {
                name_thread("pimu-voice-models");
                servers->start_all(*run_over);
            });
        };
        auto stop_models = [&] {
            run_over->store(true);
            servers->stop_all();
        };
        return listen_loop(loop_parts(), flags, stop(), *parts.input, start_models, stop_models, parts.timing.loop);
    }

    void run_with_restarts() {
        int failures = 0;
        for (;;) {
            auto started = Clock::now();
            auto run = one_run();
            if (run)
                break;
            parts.log(fmt::format("voice: {}", run.error()));
            if (Clock::now() - started > parts.timing.fresh_run) {
                // A quick failure adds to the count and the sixth in a row gives up; a failure
                // after a long run counts as the first again.
                failures = 1;
            } else if (++failures > 5) {
                break;
            }
            if (!stop().load()) {
                // With the default unit of one second, failures 1 to 5 wait 4, 8, 16, 30 and 30
                // seconds: 2 << 4 is already 32 and is capped.
                auto wait = parts.timing.back_off_unit * std::min(2 << failures, 30);
                auto until = Clock::now() + wait;
                // Sleeps in slices of at most back_off_poll, so a stop is noticed within about one
                // slice instead of after the whole wait.
                while (!stop().load() && Clock::now() < until)
                    std::this_thread::sleep_for(
                        std::min<Clock::duration>(parts.timing.back_off_poll, until - Clock::now()));
            }
            if (stop().load())
                break;
        }
        // running falls under the same lock set_enabled takes, so an on either sees it true and
        // leaves its request here, or sees it false and starts a thread itself.
        std::lock_guard lock(mutex);
        flags.running.store(false);
        emit_state(false);
        if (std::exchange(start_when_ended, false) && is_ready(parts.data_dir))
            start_locked();
    }
};

Mode::Mode(ModeParts parts) : m_inner(std::make_shared<Inner>(std::move(parts))) {
    // run_with_restarts calls log unchecked and stop() dereferences its pointer, so both get a
    // default before any run can start.
    if (!m_inner->parts.log)
        m_inner->parts.log = [](std::string) {};
    if (!m_inner->parts.stop)
        m_inner->parts.stop = &STOP_REQUESTED;
}

Mode::~Mode() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(m_inner->mutex);
        // With this cleared under the lock, a run that is ending cannot add a successor to threads
        // after the swap.
        m_inner->start_when_ended = false;
        m_inner->stop().store(true);
        threads.swap(m_inner->threads);
    }
    // Joined without the mutex, since each voice thread takes it on its way out. The models thread
    // comes last because the voice threads are the ones that replace it.
    for (auto& t : threads)
        if (t.joinable())
            t.join();
    if (m_inner->models.joinable())
        m_inner->models.join();
}

void Mode::set_enabled(bool on) {
    m_inner->set_enabled(on);
}

void Mode::duck_volume(bool on) {
    m_inner->duck(on);
}

std::expected<void, std::string> Mode::download_models() {
    const auto& parts = m_inner->parts;
    DownloadPlan plan;
    plan.models = models_dir(parts.data_dir);
    plan.base_url = parts.models.base_url;
    plan.ca_file = parts.models.ca_file;
    plan.rows = parts.models.rows;
    plan.total = parts.models.total;
    plan.emit = [to_all = parts.to_all](const DownloadProgress& progress) {
        if (to_all)
            to_all("voice-download", Json{{"done", progress.done}, {"total", progress.total}});
    };
    return voice::download_models(plan, m_inner->flags.downloading);
}

Flags& Mode::flags() {
    return m_inner->flags;
}

server::Servers& Mode::servers() {
    return *m_inner->servers;
}

bool Mode::ready() const {
    return is_ready(m_inner->parts.data_dir);
}

void set_enabled(const App& app, bool on) {
    if (auto mode = app.state<Mode>()) {
        mode->set_enabled(on);
        return;
    }
    // A Mode built without a stop flag uses this same one, and start_locked lowers it, so an early
    // off does not block a later on.
    if (!on)
        STOP_REQUESTED.store(true, std::memory_order_release);
}

}  // namespace pimu::voice
