/*
 * Speaks answers on detached threads, either one text at once (speak) or pieces as they arrive
 * (speak_append). Every speaking run carries a generation number; stop_speaking raises the
 * counter, and a run whose number is no longer current gives up. produce gets the sound for a
 * piece from the cloud voice, else from a rendered file, else from direct speech, and watch_player
 * follows the resulting process until it exits or is stopped. Both kinds of run finish in end_run,
 * which emits "voice-spoken". The queue, the player slot and the prefetches each have their own
 * mutex, and no two are held together.
 */
#include "voice/speech.hpp"

#include <fcntl.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "core/data_dir.hpp"
#include "core/log.hpp"
#include "core/procs.hpp"
#include "voice/envelope.hpp"
#include "voice/speakable.hpp"

namespace pimu::voice {

namespace {

std::string join(const std::deque<std::string>& pieces) {
    std::string out;
    for (const auto& p : pieces) {
        if (!out.empty())
            out.push_back(' ');
        out += p;
    }
    return out;
}

bool write_bytes(const std::filesystem::path& path, std::string_view bytes) {
    auto fd = open_own_file(path, O_WRONLY | O_CREAT | O_TRUNC);
    // False when opening or writing fails; a partly written file may then remain, which the caller
    // removes.
    return fd && sys::write_all(fd->get(), bytes);
}

void remove_quietly(const std::filesystem::path& path) {
    std::error_code ignored;  // a file already gone, or a folder that vanished, changes nothing
    std::filesystem::remove(path, ignored);
}

}  // namespace

std::shared_ptr<Speech> Speech::make(Voices voices, std::filesystem::path tmp, SpeechEmit emit, SpeechTiming timing) {
    // The object must be owned by a shared_ptr, because start_run calls shared_from_this.
    return std::shared_ptr<Speech>(new Speech(std::move(voices), std::move(tmp), std::move(emit), timing));
}

Speech::Speech(Voices voices, std::filesystem::path tmp, SpeechEmit emit, SpeechTiming timing)
    : m_voices(std::move(voices)), m_tmp(std::move(tmp)), m_emit(std::move(emit)), m_timing(timing) {}

bool Speech::speaking() const {
    return m_speaking.load(std::memory_order_acquire);
}

std::string Speech::last_spoken() const {
    std::lock_guard lock(m_last_mutex);
    return m_last_spoken;
}

void Speech::set_last_spoken(std::string text) {
    std::lock_guard lock(m_last_mutex);
    m_last_spoken = std::move(text);
}

void Speech::stop_speaking() {
    // Raised before anything is taken away, so a run that is between two steps, with no player in
    // the slot yet, still finds out that it was stopped.
    m_generation.fetch_add(1, std::memory_order_acq_rel);
    {
        std::lock_guard lock(m_queue_mutex);
        m_queue.sentences.clear();
    }
    std::shared_ptr<procs::Child> player;
    {
        std::lock_guard lock(m_player_mutex);
        // Emptying the slot is also the signal watch_player looks for; the kill happens after the
        // lock is released.
        player = std::move(m_player);
        m_player.reset();
    }
    // Not waited for here: the thread watching it reaps it at its next poll.
    if (player)
        player->kill_tree();
}

void Speech::speak(std::string_view text) {
    stop_speaking();
    std::string spoken = speakable_text(text);
    set_last_spoken(spoken);
    if (spoken.empty()) {
        // Nothing to say still reports an end, so whoever waits for "voice-spoken" gets it.
        m_emit("voice-spoken", json::Json());
        return;
    }
    // fetch_add returns the old value: if stop_speaking raised the counter from 4 to 5, this
    // returns 5 and the run is number 6.
    const std::uint64_t g = m_generation.fetch_add(1, std::memory_order_acq_rel) + 1;
    // Stored before the flag is set, so an older run that checks the owner from here on leaves the
    // flag alone.
    m_owner.store(g, std::memory_order_release);
    m_speaking.store(true, std::memory_order_release);
    start_run([spoken = std::move(spoken), g](Speech& self) { self.speak_once(spoken, g); });
}

// Adds to the active run of the current generation, or starts one when there is none. The counter
// is not raised here, so appending does not interrupt; after a stop the queue's number no longer
// matches and the next append opens a new queue. An empty piece with `last` set still ends the
// run.
void Speech::speak_append(std::string_view text, bool last) {
    std::string piece = speakable_text(text);
    bool fresh = false;
    std::uint64_t g = 0;
    {
        std::lock_guard lock(m_queue_mutex);
        g = generation();
        if (!m_queue.active || m_queue.generation != g) {
            m_queue = Queue{{}, g, false, true};
            fresh = true;
        }
        if (!piece.empty())
            m_queue.sentences.push_back(std::move(piece));
        if (last)
            m_queue.last = true;
    }
    if (!fresh)
        return;
    m_owner.store(g, std::memory_order_release);
    m_speaking.store(true, std::memory_order_release);
    start_run([g](Speech& self) { self.speak_queue(g); });
}

void Speech::start_run(std::function<void(Speech&)> body) {
    {
        // Counted before the thread exists, so a wait_idle called right after cannot miss it.
        std::lock_guard lock(m_runs_mutex);
        ++m_runs;
    }
    auto finish = [](Speech& self) {
        {
            std::lock_guard lock(self.m_runs_mutex);
            --self.m_runs;
        }
        self.m_runs_changed.notify_all();
    };
    try {
        // The thread holds a shared_ptr to the object, which therefore lives until the body and
        // finish are done.
        std::thread([self = shared_from_this(), body = std::move(body), finish] {
            body(*self);
            finish(*self);
        }).detach();
    } catch (const std::system_error& e) {
        append_log(std::string("voice: could not start a speaking thread: ") + e.what());
        finish(*this);
    }
}

// True once no run is left, false when the limit passes first. Prefetches count as well, since
// they also go through start_run.
bool Speech::wait_idle(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_runs_mutex);
    return m_runs_changed.wait_for(lock, limit, [this] { return m_runs == 0; });
}

void Speech::end_run(std::uint64_t g) {
    std::this_thread::sleep_for(m_timing.tail);
    // Only the newest owner clears the flag: if run 6 ends while run 8 is speaking, it stays set.
    // The event below is emitted for either.
    if (m_owner.load(std::memory_order_acquire) == g)
        m_speaking.store(false, std::memory_order_release);
    m_emit("voice-spoken", json::Json());
}

void Speech::speak_once(const std::string& text, std::uint64_t g) {
    if (auto player = produce(text, g)) {
        // A stop during produce could not see this player, as it was not in the slot yet, so it is
        // killed here.
        if (current(g))
            watch_player(player, m_timing.single_poll, [] {});
        else
            player->kill_tree();
    }
    end_run(g);
}

void Speech::speak_queue(std::uint64_t g) {
    std::string spoken;  // everything this run has spoken so far
    bool drained = false;
    while (current(g)) {
        std::string piece;
        {
            std::unique_lock lock(m_queue_mutex);
            if (m_queue.sentences.empty()) {
                if (m_queue.last) {
                    // The run gives the queue up in the same breath as it sees it finished, so an
                    // append arriving right after starts a run of its own instead of being lost.
                    if (m_queue.generation == g)
                        m_queue = Queue{{}, g, false, false};
                    drained = true;
                    break;
                }
                // Released before sleeping, or speak_append would be blocked for the whole pause.
                lock.unlock();
                std::this_thread::sleep_for(m_timing.queue_wait);
                continue;
            }
            // The first sentence alone, so that speech starts as soon as it arrives; afterwards
            // everything that is waiting, as one piece.
            if (spoken.empty()) {
                piece = std::move(m_queue.sentences.front());
                m_queue.sentences.pop_front();
            } else {
                piece = join(m_queue.sentences);
                m_queue.sentences.clear();
            }
        }
        spoken += piece;
        spoken.push_back(' ');
        set_last_spoken(spoken);
        // The next piece can be fetched while this one is still being produced; the call is
        // repeated between polls, in case the last sentence arrives during playback.
        prefetch_cloud(g);
        // A piece that yields no player is skipped, and the loop goes on with the next one.
        if (auto player = produce(piece, g))
            watch_player(player, m_timing.queue_poll, [this, g] { prefetch_cloud(g); });
    }
    if (!drained) {
        std::lock_guard lock(m_queue_mutex);
        // After a stop the queue may already belong to a newer run, which must keep it.
        if (m_queue.generation == g)
            m_queue = Queue{{}, g, false, false};
    }
    end_run(g);
}

// Puts the child in the slot where stop_speaking can find it, then polls until it exits or is
// taken out. Renderers are watched in the same way as players, so a stop ends them too.
void Speech::watch_player(const std::shared_ptr<procs::Child>& child, std::chrono::milliseconds poll,
                          const std::function<void()>& between) {
    {
        std::lock_guard lock(m_player_mutex);
        m_player = child;
    }
    for (;;) {
        {
            std::lock_guard lock(m_player_mutex);
            if (m_player != child)
                break;  // stop_speaking took it out and killed it
        }
        if (child->has_exited())
            break;
        // Called without the player lock, so the callback may take other locks or kill the child.
        between();
        std::this_thread::sleep_for(poll);
    }
    std::lock_guard lock(m_player_mutex);
    // Another run may have put its own child here meanwhile; that one must stay.
    if (m_player == child)
        m_player.reset();
}

void Speech::prefetch_cloud(std::uint64_t g) {
    if (!m_voices.cloud_available())
        return;
    std::string waiting;
    {
        // Only once the whole answer is queued: what waits then is exactly the next piece.
        std::lock_guard lock(m_queue_mutex);
        if (!m_queue.last || m_queue.sentences.empty() || m_queue.generation != g)
            return;
        // Joined just as speak_queue joins its next piece, because produce finds the prefetch by
        // comparing the text.
        waiting = join(m_queue.sentences);
    }
    std::promise<std::optional<std::string>> promise;
    {
        std::lock_guard lock(m_prefetch_mutex);
        // Results for older generations are dropped, so they cannot block a new prefetch.
        std::erase_if(m_prefetched, [g](const Prefetch& p) { return p.generation != g; });
        if (!m_prefetched.empty())
            return;  // one prefetch per generation at a time
        m_prefetched.push_back({waiting, g, promise.get_future().share()});
    }
    // The promise can only be moved, while std::function needs a body that can be copied, hence
    // the shared_ptr.
    start_run([promise = std::make_shared<std::promise<std::optional<std::string>>>(std::move(promise)),
               waiting](Speech& self) { promise->set_value(self.m_voices.fetch_cloud(waiting)); });
}

std::filesystem::path Speech::tmp_file(std::string_view prefix, std::uint64_t g) const {
    // The prefix keeps fetched and rendered sound of one generation in separate files.
    return m_tmp / (std::string(prefix) + std::to_string(g) + ".wav");
}

std::shared_ptr<procs::Child> Speech::play(const std::filesystem::path& wav, std::string_view bytes) {
    m_emit("voice-envelope", envelope_json(envelope_of(bytes)));
    auto player = m_voices.play_file(wav);
    if (!player)
        return nullptr;
    try {
        // Captures only the path and the delay, not the object, so it may outlive it. The delay
        // leaves the player time to read the file.
        std::thread([wav, keep = m_timing.file_keep] {
            std::this_thread::sleep_for(keep);
            remove_quietly(wav);
        }).detach();
    } catch (const std::system_error&) {
        // Without the removal thread the file stays until the folder's next clean-up: harmless.
    }
    return *player;
}

// True only when the renderer succeeded and the run is still current; a failed start, a timeout or
// a stop gives false.
bool Speech::render(const std::string& text, const std::filesystem::path& wav, std::uint64_t g) {
    auto renderer = m_voices.start_render(text, wav);
    if (!renderer)
        return false;
    // A renderer that hangs would hold the run (and its "voice-spoken") for good. A stop that came
    // before the renderer took the player slot is seen by the generation.
    const auto deadline = std::chrono::steady_clock::now() + m_timing.render_limit;
    watch_player(renderer, m_timing.render_poll, [&] {
        // The kill does not leave the loop itself; watch_player sees the exit at a later poll.
        if (!current(g) || std::chrono::steady_clock::now() >= deadline)
            renderer->kill_tree();
    });
    return renderer->wait().success() && current(g);
}

// Returns the running process that speaks the text. It is null when the run was stopped on the
// way, and each failed step falls through to the next voice.
std::shared_ptr<procs::Child> Speech::produce(const std::string& text, std::uint64_t g) {
    (void)ensure_private_dir(m_tmp);  // a folder that cannot be made fails the write below
    if (m_voices.cloud_available()) {
        std::optional<std::shared_future<std::optional<std::string>>> pending;
        {
            std::lock_guard lock(m_prefetch_mutex);
            auto it = std::find_if(m_prefetched.begin(), m_prefetched.end(),
                                   [&](const Prefetch& p) { return p.text == text; });
            if (it != m_prefetched.end()) {
                pending = it->result;
                // Taken out once used, which also makes room for the next prefetch.
                m_prefetched.erase(it);
            }
        }
        std::optional<std::string> audio;
        // The wait is bounded; a late or empty prefetch leads to a direct fetch below.
        if (pending && pending->wait_for(m_timing.prefetch_wait) == std::future_status::ready)
            audio = pending->get();
        if (!audio)
            audio = m_voices.fetch_cloud(text);
        if (audio) {
            if (!current(g))
                return nullptr;  // cancelled while fetching: no system voice either
            const auto wav = tmp_file("say", g);
            if (write_bytes(wav, *audio)) {
                if (auto player = play(wav, *audio))
                    return player;
            }
            remove_quietly(wav);
        }
    }
    const auto wav = tmp_file("mac", g);
    if (render(text, wav, g)) {
        if (auto bytes = read_file(wav)) {
            if (auto player = play(wav, *bytes))
                return player;
        }
    }
    remove_quietly(wav);
    // Checked once more because render also returns false after a stop, and the last resort must
    // not start speaking then.
    if (!current(g))
        return nullptr;
    return m_voices.speak_direct(text);
}

}  // namespace pimu::voice
