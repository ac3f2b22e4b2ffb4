/*
 * Records from microphones and reads or sets the default output's volume by turning PulseAudio's
 * asynchronous client API into blocking calls. Impl owns the loop and the connection. A query
 * locks the loop, gets a ready connection from context(), passes its operation to finish() and
 * sleeps there until callbacks have filled a small struct on the caller's stack. PulseStream works
 * the other way round: once started, the loop's thread pushes audio into the InputCallbacks. Those
 * callbacks must not call back into these methods or destroy the stream, because the loop's lock
 * may not be taken from its own thread.
 */
#include "platform/linux/pulse_audio.hpp"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cmath>

namespace pimu::platform::pulse {

namespace {

// Holds the loop's lock for a scope, so that early returns release it too. Copying is off because
// a copy would unlock a second time.
class Locked {
public:
    explicit Locked(pa_threaded_mainloop* loop) : m_loop(loop) { pa_threaded_mainloop_lock(m_loop); }
    ~Locked() { pa_threaded_mainloop_unlock(m_loop); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    pa_threaded_mainloop* m_loop;
};

// Gives the little-endian wire format for a sample format. Other has no counterpart and yields
// nullopt, which open_input turns into an error.
std::optional<pa_sample_format_t> pulse_format(SampleFormat format) {
    switch (format) {
        case SampleFormat::Float32:
            return PA_SAMPLE_FLOAT32LE;
        case SampleFormat::Int32:
            return PA_SAMPLE_S32LE;
        case SampleFormat::Int16:
            return PA_SAMPLE_S16LE;
        case SampleFormat::Other:
            break;
    }
    return std::nullopt;
}

// Rounds down to whole frames: 30 ms of 48000 Hz mono Int16 is 1440 frames of 2 bytes, so 2880
// bytes.
std::uint32_t fragment_bytes(std::chrono::milliseconds length, const pa_sample_spec& spec) {
    auto usec = std::chrono::duration_cast<std::chrono::microseconds>(length).count();
    return static_cast<std::uint32_t>(pa_usec_to_bytes(static_cast<pa_usec_t>(usec), &spec));
}

}  // namespace

// Every call below takes the main loop's lock; the callbacks run on the main loop's thread with
// that lock held and wake the waiting caller with a signal.
class PulseAudio::Impl {
public:
    Impl() : m_loop(pa_threaded_mainloop_new()) {
        pa_threaded_mainloop_set_name(m_loop, "pimu-pulse");
        pa_threaded_mainloop_start(m_loop);
    }
    // The connection is dropped under the lock while the loop still runs. The lock must be
    // released before the stop, which joins the loop's thread, and that thread needs the lock to
    // finish.
    ~Impl() {
        {
            Locked lock(m_loop);
            drop_context();
        }
        pa_threaded_mainloop_stop(m_loop);
        pa_threaded_mainloop_free(m_loop);
    }

    pa_threaded_mainloop* loop() const { return m_loop; }
    // Wakes the threads that wait on the loop, whichever operation they wait for, so each waiter
    // checks its own condition again in a loop. The 0 means the callback doesn't pause until a
    // waiter has accepted the signal.
    void signal() const { pa_threaded_mainloop_signal(m_loop, 0); }

    // A ready connection, made again when the server went away. Called with the lock held.
    std::expected<pa_context*, std::string> context() {
        if (m_context && pa_context_get_state(m_context) == PA_CONTEXT_READY)
            return m_context;
        // Also clears what a failed attempt left behind: the error returns below keep m_context,
        // so that error_text() can still read its error code.
        drop_context();
        m_context = pa_context_new(pa_threaded_mainloop_get_api(m_loop), "Pimu");
        if (!m_context)
            return std::unexpected(std::string("cannot reach the sound server"));
        // Set before connecting, so that no state change goes by without waking the loop below.
        pa_context_set_state_callback(
            m_context, [](pa_context*, void* self) { static_cast<Impl*>(self)->signal(); }, this);
        // A null server name means the default server. With NOAUTOSPAWN the client library doesn't
        // start a sound server when none is running; the call fails instead.
        if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return std::unexpected(error_text());
        for (;;) {
            auto state = pa_context_get_state(m_context);
            if (state == PA_CONTEXT_READY)
                return m_context;
            // The steps on the way to READY count as good; FAILED and TERMINATED don't, and
            // without this check the wait would go on after them with no further change to wake
            // it.
            if (!PA_CONTEXT_IS_GOOD(state))
                return std::unexpected(error_text());
            // Releases the lock while it sleeps, which lets the loop's thread run the callbacks,
            // and holds it again on return.
            pa_threaded_mainloop_wait(m_loop);
        }
    }

    // Reads the connection's last error, so it has to be called before another request replaces
    // that error.
    std::string error_text() const {
        return m_context ? pa_strerror(pa_context_errno(m_context)) : "no connection to the sound server";
    }

    // Waits for an operation; false when it failed or the connection ended meanwhile.
    bool finish(pa_operation* op) {
        if (!op)
            return false;
        // A lost connection cancels its operations and changes state, and the state callback's
        // signal then wakes this wait too. The operation is released here, so the caller must not
        // use it afterwards.
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING)
            pa_threaded_mainloop_wait(m_loop);
        // DONE only says that the reply came. A refused request also ends as DONE, with null info
        // or a zero success flag, so callers check what their callback stored as well.
        bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
        pa_operation_unref(op);
        return done;
    }

    // A copy of the name and the volume of each channel, since the server's info structs are valid
    // only during the callback.
    struct SinkVolume {
        std::string name;
        pa_cvolume volume;
    };
    // Takes two round trips: the server info gives the default output's name, then a lookup by
    // that name gives its volume. Call it with the lock held.
    std::optional<SinkVolume> default_sink() {
        auto ctx = context();
        if (!ctx)
            return std::nullopt;
        struct Query {
            Impl* self;
            std::string name;
            std::optional<SinkVolume> found;
        } q{this, {}, {}};
        bool ok = finish(pa_context_get_server_info(
            *ctx,
            [](pa_context*, const pa_server_info* info, void* u) {
                auto* q = static_cast<Query*>(u);
                if (info && info->default_sink_name)
                    q->name = info->default_sink_name;
                q->self->signal();
            },
            &q));
        if (!ok || q.name.empty())
            return std::nullopt;
        ok = finish(pa_context_get_sink_info_by_name(
            *ctx, q.name.c_str(),
            [](pa_context*, const pa_sink_info* info, int eol, void* u) {
                auto* q = static_cast<Query*>(u);
                // A lookup by name calls back once with the entry and eol 0, then once more with
                // eol 1 and no entry. An error gives a negative eol, which leaves found empty.
                if (eol == 0 && info)
                    q->found = SinkVolume{info->name, info->volume};
                q->self->signal();
            },
            &q));
        return ok ? q.found : std::nullopt;
    }

private:
    void drop_context() {
        if (!m_context)
            return;
        // The callback goes first, so that the disconnect's own state change doesn't call back
        // into this object, which may be in its destructor.
        pa_context_set_state_callback(m_context, nullptr, nullptr);
        pa_context_disconnect(m_context);
        pa_context_unref(m_context);
        m_context = nullptr;
    }

    pa_threaded_mainloop* m_loop;
    pa_context* m_context = nullptr;
};

namespace {

// A record stream; the stream holds its own reference to the connection it was made on.
class PulseStream : public AudioStream {
public:
    // Sharing Impl keeps the loop running for as long as a stream exists, even when the PulseAudio
    // object is destroyed first.
    PulseStream(std::shared_ptr<PulseAudio::Impl> impl, InputCallbacks callbacks)
        : m_impl(std::move(impl)), m_callbacks(std::move(callbacks)) {}
    ~PulseStream() override {
        // m_stream is null when start() was never reached or could not create the stream; then
        // there is nothing to take down.
        if (!m_stream)
            return;
        Locked lock(m_impl->loop());
        // Both callbacks carry a pointer to this object, so they are removed under the lock before
        // the disconnect, and none can run once the members are gone.
        pa_stream_set_read_callback(m_stream, nullptr, nullptr);
        pa_stream_set_state_callback(m_stream, nullptr, nullptr);
        pa_stream_disconnect(m_stream);
        pa_stream_unref(m_stream);
    }

    // Called with the lock held.
    std::expected<void, StreamError> start(pa_context* ctx, const std::string& device, const pa_sample_spec& spec) {
        m_stream = pa_stream_new(ctx, "Pimu microphone", &spec, nullptr);
        if (!m_stream)
            return std::unexpected(StreamError{StreamError::Stage::Build, pa_strerror(pa_context_errno(ctx))});
        pa_stream_set_state_callback(m_stream, on_state, this);
        pa_stream_set_read_callback(m_stream, on_read, this);
        // Fragments of about one tick, so that each tick finds fresh audio; the listener may ask
        // for longer ones while it waits for the wake words.
        pa_buffer_attr attr{};
        // The value -1 leaves a setting to the server. Of these fields a record stream uses
        // maxlength and fragsize; the others concern playback.
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
        attr.fragsize = fragment_bytes(std::chrono::milliseconds(30), spec);
        // Not moved to another source when this one goes away: the stream fails instead, and the
        // listening loop drops the microphone.
        auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        // Success only means that the request was sent. The server's answer arrives as a state
        // change, so a refusal shows up in the loop below as a Start error, not a Build error.
        if (pa_stream_connect_record(m_stream, device.c_str(), &attr, flags) < 0)
            return std::unexpected(StreamError{StreamError::Stage::Build, pa_strerror(pa_context_errno(ctx))});
        for (;;) {
            auto state = pa_stream_get_state(m_stream);
            if (state == PA_STREAM_READY)
                break;
            if (!PA_STREAM_IS_GOOD(state))
                return std::unexpected(StreamError{StreamError::Stage::Start, pa_strerror(pa_context_errno(ctx))});
            pa_threaded_mainloop_wait(m_impl->loop());
        }
        // From here on a failure goes to the error callback; until now it was returned to the
        // caller instead, so it is never told twice.
        m_armed = true;
        return {};
    }

    void set_block(std::chrono::milliseconds length) override {
        Locked lock(m_impl->loop());
        // A stream that has failed or ended has no buffer attributes to read, so the request is
        // dropped quietly.
        if (pa_stream_get_state(m_stream) != PA_STREAM_READY)
            return;
        pa_buffer_attr attr = *pa_stream_get_buffer_attr(m_stream);
        attr.fragsize = fragment_bytes(length, *pa_stream_get_sample_spec(m_stream));
        // Not waited for: the server applies it from its next block on.
        if (auto* op = pa_stream_set_buffer_attr(m_stream, &attr, nullptr, nullptr))
            pa_operation_unref(op);
    }

private:
    static void on_state(pa_stream* s, void* u) {
        auto* self = static_cast<PulseStream*>(u);
        auto state = pa_stream_get_state(s);
        // Tells the listener once, and only about a stream that had started. FAILED and TERMINATED
        // are both final, so m_reported is never reset.
        if (self->m_armed && !self->m_reported && (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)) {
            self->m_reported = true;
            int err = pa_context_errno(pa_stream_get_context(s));
            self->m_callbacks.error(err ? pa_strerror(err) : "the microphone went away");
        }
        // Signals on every change, because start() sleeps until the state moves on.
        self->m_impl->signal();
    }
    static void on_read(pa_stream* s, std::size_t, void* u) {
        auto* self = static_cast<PulseStream*>(u);
        // Takes all the blocks that are waiting, since one callback may stand for several.
        while (pa_stream_readable_size(s) > 0) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            // Zero bytes means that the buffer is empty, and then there is no block to drop.
            if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0)
                return;
            // The block belongs to the library and is valid only until the drop below, so the
            // listener must copy what it wants to keep.
            if (data)  // a hole in the stream is skipped
                self->m_callbacks.data(data, bytes);
            // Needed for a hole as well: without the drop, the next peek would return the same
            // block again.
            pa_stream_drop(s);
        }
    }

    std::shared_ptr<PulseAudio::Impl> m_impl;
    InputCallbacks m_callbacks;
    pa_stream* m_stream = nullptr;
    bool m_armed = false;
    bool m_reported = false;
};

}  // namespace

PulseAudio::PulseAudio() : m_impl(std::make_shared<Impl>()) {}
PulseAudio::~PulseAudio() = default;

std::expected<std::vector<AudioDevice>, std::string> PulseAudio::input_devices() {
    Locked lock(m_impl->loop());
    auto ctx = m_impl->context();
    if (!ctx)
        return std::unexpected(ctx.error());
    struct Query {
        Impl* self;
        std::vector<AudioDevice> out;
    } q{m_impl.get(), {}};
    bool ok = m_impl->finish(pa_context_get_source_info_list(
        *ctx,
        [](pa_context*, const pa_source_info* info, int eol, void* u) {
            auto* q = static_cast<Query*>(u);
            // The list ends with a call whose eol isn't 0, and only that one needs to wake the
            // caller. The calls before it bring one source each.
            if (eol != 0 || !info) {
                q->self->signal();
                return;
            }
            // A source with a valid monitor_of_sink plays back what an output plays, so it isn't a
            // microphone. One without a description is shown under its name.
            if (info->monitor_of_sink == PA_INVALID_INDEX && info->name)
                q->out.push_back({info->name, info->description ? info->description : info->name});
        },
        &q));
    if (!ok)
        return std::unexpected(m_impl->error_text());
    return std::move(q.out);
}

std::expected<AudioDevice, std::string> PulseAudio::default_input() {
    Locked lock(m_impl->loop());
    auto ctx = m_impl->context();
    if (!ctx)
        return std::unexpected(ctx.error());
    struct Query {
        Impl* self;
        std::string name;
    } q{m_impl.get(), {}};
    bool ok = m_impl->finish(pa_context_get_server_info(
        *ctx,
        [](pa_context*, const pa_server_info* info, void* u) {
            auto* q = static_cast<Query*>(u);
            if (info && info->default_source_name)
                q->name = info->default_source_name;
            q->self->signal();
        },
        &q));
    if (!ok || q.name.empty())
        return std::unexpected(std::string("no default input device"));
    // The default source may be the monitor of an output; voice mode would hear its own answers.
    struct Source {
        Impl* self;
        std::optional<AudioDevice> device;
    } source{m_impl.get(), {}};
    ok = m_impl->finish(pa_context_get_source_info_by_name(
        *ctx, q.name.c_str(),
        [](pa_context*, const pa_source_info* info, int eol, void* u) {
            auto* s = static_cast<Source*>(u);
            // A monitor leaves device empty, so it ends in the same error as having no default
            // source.
            if (eol == 0 && info && info->monitor_of_sink == PA_INVALID_INDEX)
                s->device = AudioDevice{info->name, info->description ? info->description : info->name};
            s->self->signal();
        },
        &source));
    if (!ok || !source.device)
        return std::unexpected(std::string("no default input device"));
    return *source.device;
}

std::expected<InputConfig, std::string> PulseAudio::input_config(const AudioDevice& device) {
    Locked lock(m_impl->loop());
    auto ctx = m_impl->context();
    if (!ctx)
        return std::unexpected(ctx.error());
    struct Query {
        Impl* self;
        std::optional<pa_sample_spec> spec;
    } q{m_impl.get(), {}};
    bool ok = m_impl->finish(pa_context_get_source_info_by_name(
        *ctx, device.name.c_str(),
        [](pa_context*, const pa_source_info* info, int eol, void* u) {
            auto* q = static_cast<Query*>(u);
            if (eol == 0 && info)
                q->spec = info->sample_spec;
            q->self->signal();
        },
        &q));
    if (!ok || !q.spec)
        return std::unexpected(m_impl->error_text());
    InputConfig config;
    config.channels = q.spec->channels;
    config.rate = q.spec->rate;
    config.format_name = pa_sample_format_to_string(q.spec->format);
    // Only the formats that pulse_format() can ask for are kept. A source in s24le gets Float32
    // here while format_name still says s24le, and open_input() then requests float samples.
    switch (q.spec->format) {
        case PA_SAMPLE_S16LE:
            config.format = SampleFormat::Int16;
            break;
        case PA_SAMPLE_S32LE:
            config.format = SampleFormat::Int32;
            break;
        default:
            // The server converts any other format of its own (24-bit, 8-bit, big-endian) to floats.
            config.format = SampleFormat::Float32;
            break;
    }
    return config;
}

std::expected<std::unique_ptr<AudioStream>, StreamError> PulseAudio::open_input(const AudioDevice& device,
                                                                                const InputConfig& config,
                                                                                InputCallbacks callbacks) {
    auto format = pulse_format(config.format);
    if (!format)
        return std::unexpected(StreamError{StreamError::Stage::Build, "unsupported format " + config.format_name});
    pa_sample_spec spec{*format, config.rate, static_cast<std::uint8_t>(config.channels)};
    if (!pa_sample_spec_valid(&spec))
        return std::unexpected(StreamError{StreamError::Stage::Build, "invalid sample format"});
    // Declared outside the locked block, so that on a failed start the lock is released before the
    // stream's destructor takes it for itself.
    auto stream = std::make_unique<PulseStream>(m_impl, std::move(callbacks));
    {
        Locked lock(m_impl->loop());
        auto ctx = m_impl->context();
        if (!ctx)
            return std::unexpected(StreamError{StreamError::Stage::Build, ctx.error()});
        if (auto started = stream->start(*ctx, device.name, spec); !started)
            return std::unexpected(started.error());
    }
    return stream;
}

std::optional<unsigned> PulseAudio::volume() {
    Locked lock(m_impl->loop());
    auto sink = m_impl->default_sink();
    if (!sink)
        return std::nullopt;
    // Averages the channels and rounds to the nearest percent. PA_VOLUME_NORM is 65536, so
    // channels at 26214 and 39322 average 32768, which gives 50.
    double average = pa_cvolume_avg(&sink->volume);
    return static_cast<unsigned>(std::lround(average * 100.0 / PA_VOLUME_NORM));
}

bool PulseAudio::set_volume(unsigned percent) {
    Locked lock(m_impl->loop());
    auto sink = m_impl->default_sink();
    if (!sink)
        return false;
    pa_cvolume volume = sink->volume;
    // The reverse of volume(): 50 percent gives 32768. There is no cap at 100, so 150 asks for
    // 98304, which is amplification.
    auto value = static_cast<pa_volume_t>(std::lround(static_cast<double>(percent) * PA_VOLUME_NORM / 100.0));
    // All channels get the same value, so a difference between left and right is levelled out.
    pa_cvolume_set(&volume, volume.channels, value);
    // Asked for again because default_sink() waited in between and the connection may have ended.
    // The sink is addressed by name, which also works on a new connection.
    auto ctx = m_impl->context();
    if (!ctx)
        return false;
    struct Query {
        PulseAudio::Impl* self;
        bool success = false;
    } q{m_impl.get()};
    bool ok = m_impl->finish(pa_context_set_sink_volume_by_name(
        *ctx, sink->name.c_str(), &volume,
        [](pa_context*, int success, void* u) {
            auto* q = static_cast<Query*>(u);
            q->success = success != 0;
            q->self->signal();
        },
        &q));
    // ok says that the reply came, success that the server accepted the change; both are needed.
    return ok && q.success;
}

}  // namespace pimu::platform::pulse
