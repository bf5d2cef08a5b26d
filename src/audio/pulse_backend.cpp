// PulseAudio realisation of AudioBackend over the threaded main loop. Monitor sources are not inputs;
// streams are pinned to their source (DONT_MOVE) so that a vanished source is seen as a lost device.
#include "audio/audio_backend.h"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstring>
#include <map>
#include <mutex>

#include "audio/resampler.h"
#include "common/format.h"
#include "common/log.h"
#include "common/scope_guard.h"

namespace zuvo::audio {

namespace {

// Captures microphone audio through libpulse, whose own thread runs the event loop. Callers lock
// that loop, issue an asynchronous request and sleep in wait_locked until a callback stores the
// result and signals, or the time limit passes. connect() has to succeed first; the source queries
// then supply names, formats and channel maps, and build_input_stream opens a corked stream that
// start() sets running. From then on blocks travel on the loop thread from on_read through
// read_available and deliver to the caller's callbacks, and failures end in report.
constexpr std::uint32_t k_fallback_rate = 48'000;
constexpr auto connect_wait = std::chrono::seconds(3);
constexpr auto query_wait = std::chrono::seconds(3);

// Sorts libpulse codes into the categories callers act on. PA_ERR_KILLED counts as a missing
// device because streams here are pinned to their source: when the source goes, the server kills
// the stream instead of moving it. A code without a case of its own becomes Other.
StreamErrorKind kind_of(int pa_error)
{
    switch (pa_error) {
    case PA_ERR_NOENTITY:
    case PA_ERR_KILLED: return StreamErrorKind::DeviceNotAvailable;
    case PA_ERR_ACCESS:
    case PA_ERR_AUTHKEY: return StreamErrorKind::PermissionDenied;
    case PA_ERR_CONNECTIONREFUSED:
    case PA_ERR_CONNECTIONTERMINATED:
    case PA_ERR_INVALIDSERVER: return StreamErrorKind::HostUnavailable;
    case PA_ERR_BUSY: return StreamErrorKind::DeviceBusy;
    case PA_ERR_INVALID: return StreamErrorKind::InvalidInput;
    case PA_ERR_TOOLARGE: return StreamErrorKind::UnsupportedConfig;
    case PA_ERR_NOTSUPPORTED:
    case PA_ERR_NOTIMPLEMENTED:
    case PA_ERR_OBSOLETE:
    case PA_ERR_NOEXTENSION: return StreamErrorKind::UnsupportedOperation;
    case PA_ERR_INTERNAL:
    case PA_ERR_PROTOCOL:
    case PA_ERR_VERSION:
    case PA_ERR_UNKNOWN: return StreamErrorKind::BackendSpecific;
    default: return StreamErrorKind::Other;
    }
}

// libpulse's words ("Connection terminated") are too terse for the user: they go to the log, and the
// user reads the category's sentence.
StreamError error_from(int pa_error)
{
    return {kind_of(pa_error), {}, pa_strerror(pa_error)};
}

// What one source query yields. The channel map is kept beside the device because
// build_input_stream needs it to open the stream with the source's own layout; the monitor flag
// lets callers leave out loopback sources.
struct SourceFacts {
    InputDevice device;
    pa_sample_spec spec {};
    pa_channel_map map {};
    bool monitor = false;
};

class PulseStream;

class PulseBackend final : public AudioBackend {
public:
    ~PulseBackend() override;
    std::optional<StreamError> connect() override;
    Result<std::vector<InputDevice>> input_devices() override;
    std::optional<InputDevice> default_input() override;
    Result<InputConfig> default_input_config(const InputDevice&) override;
    StreamOrError build_input_stream(const InputDevice&, const InputConfig&, StreamCallbacks) override;

    // PulseStream uses these two to lock the same loop and to read the context's error code. The
    // backend keeps ownership, and since a stream holds only a reference to it, the backend must
    // outlive its streams.
    pa_threaded_mainloop* loop() { return m_loop; }
    pa_context* context() { return m_context; }

    // Waits, with the loop locked, until `done` holds or `limit` has passed; true when it held.
    template<typename Pred>
    bool wait_locked(Pred done, std::chrono::microseconds limit);

private:
    Result<std::vector<SourceFacts>> list_sources();
    std::optional<SourceFacts> source_by_name(const std::string& name);

    // Both stay null until connect() creates them and may be set even when it fails, so the
    // destructor tests each one before using it.
    pa_threaded_mainloop* m_loop = nullptr;
    pa_context* m_context = nullptr;
};

// Timer callback behind wait_locked's limit. It runs on the loop thread with the lock held, so the
// plain bool needs no atomic; the signal is what wakes the sleeping caller to look at it.
void signal_loop(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata)
{
    auto* flag = static_cast<std::pair<pa_threaded_mainloop*, bool>*>(userdata);
    flag->second = true;
    pa_threaded_mainloop_signal(flag->first, 0);
}

template<typename Pred>
bool PulseBackend::wait_locked(Pred done, std::chrono::microseconds limit)
{
    // A condition that already holds returns here without creating a timer.
    if (done())
        return true;
    std::pair<pa_threaded_mainloop*, bool> expired {m_loop, false};
    // The deadline is absolute on libpulse's monotonic clock, in microseconds: a limit of 3 s
    // arrives as 3,000,000 and is added to the present time.
    pa_time_event* timer = pa_context_rttime_new(m_context, pa_rtclock_now() + static_cast<pa_usec_t>(limit.count()), signal_loop, &expired);
    // The wait gives up the lock while it sleeps and holds it again on return, which is what lets
    // callbacks run. Any signal on this loop wakes it, also one meant for something else, so both
    // conditions are tested again each time.
    while (!done() && !expired.second)
        pa_threaded_mainloop_wait(m_loop);
    // Freed before the lock is released, so the timer can't fire later and write to `expired`,
    // which lives on this stack frame.
    if (timer)
        pa_threaded_mainloop_get_api(m_loop)->time_free(timer);
    // Asked once more instead of returning !expired: a result that came in together with the
    // deadline still counts as success.
    return done();
}

// Copes with a connect() that stopped halfway. It must run on a thread other than the loop's own,
// because that thread may not take the lock or stop itself.
PulseBackend::~PulseBackend()
{
    if (!m_loop)
        return;
    pa_threaded_mainloop_lock(m_loop);
    if (m_context) {
        // Disconnecting changes the context's state, so the callback is removed first and isn't
        // called during the teardown.
        pa_context_set_state_callback(m_context, nullptr, nullptr);
        pa_context_disconnect(m_context);
        pa_context_unref(m_context);
    }
    // The lock has to be released before the stop: stopping waits for the loop thread to finish,
    // and that thread needs the lock to get there.
    pa_threaded_mainloop_unlock(m_loop);
    pa_threaded_mainloop_stop(m_loop);
    pa_threaded_mainloop_free(m_loop);
}

// Meant to be called once per backend, since it overwrites both handles without looking at them.
// An early return releases nothing; whatever was created is left to the destructor.
std::optional<StreamError> PulseBackend::connect()
{
    m_loop = pa_threaded_mainloop_new();
    if (!m_loop)
        return StreamError {StreamErrorKind::ResourceLimit, {}};
    pa_threaded_mainloop_set_name(m_loop, "zuvo-pulse");
    m_context = pa_context_new(pa_threaded_mainloop_get_api(m_loop), "Zuvo");
    if (!m_context)
        return StreamError {StreamErrorKind::ResourceLimit, {}};
    // Wakes wait_locked on each state change. The callback is in place before the connection
    // begins, so no change is missed.
    pa_context_set_state_callback(m_context, [](pa_context*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); }, m_loop);
    // NOAUTOSPAWN keeps libpulse from launching a sound server of its own when none is running. No
    // lock is needed here because the loop thread hasn't been started yet.
    if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return StreamError {StreamErrorKind::HostUnavailable, {}};
    if (pa_threaded_mainloop_start(m_loop) < 0)
        return StreamError {StreamErrorKind::ResourceLimit, {}};
    pa_threaded_mainloop_lock(m_loop);
    // Settled means ready or beyond recovery, so a refused connection is known at once and only a
    // server that doesn't answer uses up the whole limit.
    bool settled = wait_locked([&] {
        auto s = pa_context_get_state(m_context);
        return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
    }, connect_wait);
    bool ready = settled && pa_context_get_state(m_context) == PA_CONTEXT_READY;
    // Read before unlocking, while the loop thread can't change the context's state or error.
    int err = pa_context_errno(m_context);
    pa_threaded_mainloop_unlock(m_loop);
    if (ready)
        return std::nullopt;
    // Only a denied access keeps its own category, as the user can act on it. Other failures, the
    // timeout among them, become HostUnavailable below.
    if (err == PA_ERR_ACCESS || err == PA_ERR_AUTHKEY)
        return error_from(err);
    // No server to talk to: the description says more than "Connection refused".
    return StreamError {StreamErrorKind::HostUnavailable, {}};
}

// Copies the facts out of `info`, which libpulse owns and which is valid only during the callback.
SourceFacts facts_of(const pa_source_info* info)
{
    SourceFacts f;
    f.device.id = info->name ? info->name : "";
    f.device.name = info->description ? info->description : "";
    f.spec = info->sample_spec;
    f.map = info->channel_map;
    // A source is a monitor if it is tied to a sink or if its device class says so; either sign is
    // enough.
    f.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
    if (const char* cls = pa_proplist_gets(info->proplist, PA_PROP_DEVICE_CLASS))
        f.monitor = f.monitor || std::strcmp(cls, "monitor") == 0;
    return f;
}

// Shared between the waiting caller, on whose stack it lives, and on_source on the loop thread.
// The loop lock guards its fields.
struct SourceQuery {
    pa_threaded_mainloop* loop;
    std::vector<SourceFacts> found;
    bool done = false;
    bool failed = false;
};

// libpulse calls this once per source with eol 0, then a last time with eol above zero at the end
// of the list or below zero on an error. Only that last call sets `done`.
void on_source(pa_context*, const pa_source_info* info, int eol, void* userdata)
{
    auto* q = static_cast<SourceQuery*>(userdata);
    if (eol) {
        // An error such as an unknown name arrives as a negative eol. It marks the query failed
        // only if no source had been collected before it.
        q->failed = q->failed || (eol < 0 && q->found.empty());
        q->done = true;
        pa_threaded_mainloop_signal(q->loop, 0);
        return;
    }
    // Called by libpulse: nothing may escape into C; the query fails instead.
    try {
        // A source without a description has nothing to show the user and is passed over, so
        // looking one up by name finds nothing either.
        if (info && info->description)
            q->found.push_back(facts_of(info));
    } catch (const std::exception& e) {
        log::error("app_lib::audio::mic", "reading a source failed: {}", e.what());
        // The partial list is thrown away as well, because source_by_name looks only at whether
        // `found` is empty and not at `failed`.
        q->found.clear();
        q->failed = true;
    }
}

// Runs one introspection request to its end (or its time limit), the loop locked.
template<typename Start>
bool run_query(PulseBackend& b, SourceQuery& q, Start start)
{
    pa_operation* op = start();
    if (!op)
        return false;
    bool ok = b.wait_locked([&] { return q.done; }, query_wait);
    // After a timeout the request is still pending and holds a pointer to the caller's query.
    // Cancelling it makes sure on_source isn't called once that stack frame is gone.
    if (!ok)
        pa_operation_cancel(op);
    pa_operation_unref(op);
    return ok;
}

// Returns monitors too; input_devices filters them out. An empty list is a valid answer, distinct
// from the error given when the query fails or times out.
Result<std::vector<SourceFacts>> PulseBackend::list_sources()
{
    if (!m_context)
        return Error("not connected");
    pa_threaded_mainloop_lock(m_loop);
    SourceQuery q {m_loop, {}, false, false};
    bool ok = run_query(*this, q, [&] { return pa_context_get_source_info_list(m_context, on_source, &q); });
    pa_threaded_mainloop_unlock(m_loop);
    if (!ok || q.failed)
        return Error("the sources cannot be listed");
    return std::move(q.found);
}

// Gives nullopt alike for an unknown name, a timeout and a missing connection, so callers treat
// all three as a device that isn't there.
std::optional<SourceFacts> PulseBackend::source_by_name(const std::string& name)
{
    if (!m_context)
        return std::nullopt;
    pa_threaded_mainloop_lock(m_loop);
    SourceQuery q {m_loop, {}, false, false};
    bool ok = run_query(*this, q, [&] { return pa_context_get_source_info_by_name(m_context, name.c_str(), on_source, &q); });
    pa_threaded_mainloop_unlock(m_loop);
    if (!ok || q.found.empty())
        return std::nullopt;
    return q.found.front();
}

Result<std::vector<InputDevice>> PulseBackend::input_devices()
{
    auto sources = list_sources();
    if (!sources.ok())
        return sources.error();
    std::vector<InputDevice> devices;
    for (auto& s : *sources)
        if (!s.monitor)
            devices.push_back(s.device);
    return devices;
}

// Takes two round trips: the server names its default source, then source_by_name fetches that
// source's facts. If the source disappears in between, the result is nullopt.
std::optional<InputDevice> PulseBackend::default_input()
{
    if (!m_context)
        return std::nullopt;
    // Lives on this stack frame and is filled in by the callback, so the request has to be
    // finished or cancelled before the function returns.
    struct Info {
        pa_threaded_mainloop* loop;
        std::string name;
        bool done = false;
    } info {m_loop, {}, false};
    pa_threaded_mainloop_lock(m_loop);
    pa_operation* op = pa_context_get_server_info(m_context, [](pa_context*, const pa_server_info* i, void* userdata) {
        auto* info = static_cast<Info*>(userdata);
        if (i && i->default_source_name)
            info->name = i->default_source_name;
        // Set even when the server sent no information, so that a failed request ends the wait at
        // once. The empty name then tells the caller that there is no default.
        info->done = true;
        pa_threaded_mainloop_signal(info->loop, 0);
    }, &info);
    bool ok = false;
    if (op) {
        ok = wait_locked([&] { return info.done; }, query_wait);
        if (!ok)
            pa_operation_cancel(op);
        pa_operation_unref(op);
    }
    // Released before source_by_name, which takes the lock for its own request.
    pa_threaded_mainloop_unlock(m_loop);
    if (!ok || info.name.empty())
        return std::nullopt;
    auto facts = source_by_name(info.name);
    // A monitor of an output is no microphone.
    if (!facts || facts->monitor)
        return std::nullopt;
    return facts->device;
}

// Derives the capture format from what the source runs at now. The result is meant for
// build_input_stream, which asks the server for exactly this rate, channel count and sample type.
Result<InputConfig> PulseBackend::default_input_config(const InputDevice& device)
{
    auto facts = source_by_name(device.id);
    if (!facts)
        return Error(std::string(describe(StreamErrorKind::DeviceNotAvailable)));
    InputConfig config;
    config.rate = facts->spec.rate;
    // A rate whose resampler table would pass the bound: the server converts to 48 kHz for this
    // stream, and we resample from there.
    if (!capture_rate_resamplable(config.rate)) {
        log::info("app_lib::audio::mic", "{} Hz cannot be resampled here; asking the audio server for {} Hz", config.rate, k_fallback_rate);
        config.rate = k_fallback_rate;
    }
    config.channels = facts->spec.channels;
    switch (facts->spec.format) {
    case PA_SAMPLE_S16LE:
    // Big-endian sources are I16 as well: open() requests native byte order and the server swaps
    // the bytes.
    case PA_SAMPLE_S16BE:
        config.sample_type = SampleType::I16;
        break;
    case PA_SAMPLE_ALAW:
    case PA_SAMPLE_ULAW:
    case PA_SAMPLE_INVALID:
        return Error("Audio format is not linear PCM");
    default:
        // 8-, 24- and 32-bit sources: the server converts to float for us.
        config.sample_type = SampleType::F32;
        break;
    }
    return config;
}

// One recording stream. The on_* functions run on the loop thread with the lock held; open, start
// and the destructor take that lock themselves and so must be called from another thread. This is
// also why the flags are plain bools.
class PulseStream final : public InputStream {
public:
    PulseStream(PulseBackend& backend, StreamCallbacks callbacks) : m_backend(backend), m_callbacks(std::move(callbacks)) {}
    ~PulseStream() override;

    std::optional<StreamError> open(const InputDevice&, const InputConfig&, const pa_channel_map&);
    std::optional<StreamError> start() override;

private:
    static void on_state(pa_stream*, void*);
    static void on_read(pa_stream*, size_t, void*);
    static void on_overflow(pa_stream*, void*);
    void state_changed(pa_stream*);
    void read_available(pa_stream*);
    void deliver(const void* data, std::size_t bytes);
    // The callbacks' guard: runs `step`, and a failure in it ends the capture with its error.
    template<typename Step>
    void guarded(const char* what, Step step) noexcept;
    void report(StreamError error);

    PulseBackend& m_backend;
    StreamCallbacks m_callbacks;
    // Set by open() before the stream exists; it decides which of the two sample callbacks
    // deliver() calls.
    SampleType m_type = SampleType::F32;
    pa_stream* m_stream = nullptr;
    bool m_reported = false; // one error per stream
    // True once start() has succeeded. Until then state_changed stays quiet, because open() and
    // start() hand their errors back as return values.
    bool m_running = false;
    bool m_failed = false;             // a callback failed: the capture has ended
    std::vector<float> m_spare_f32;    // for a block that is not aligned for its samples
    std::vector<std::int16_t> m_spare_i16;
};

// Also cleans up after a failed open(), which leaves m_stream set. It is null only if open() was
// never called or gave up before creating the stream.
PulseStream::~PulseStream()
{
    if (!m_stream)
        return;
    pa_threaded_mainloop_lock(m_backend.loop());
    // The callbacks hold a raw pointer to this object. Holding the lock means none of them is
    // running now, and clearing them means none starts after the unlock.
    pa_stream_set_state_callback(m_stream, nullptr, nullptr);
    pa_stream_set_read_callback(m_stream, nullptr, nullptr);
    pa_stream_set_overflow_callback(m_stream, nullptr, nullptr);
    pa_stream_disconnect(m_stream);
    pa_stream_unref(m_stream);
    pa_threaded_mainloop_unlock(m_backend.loop());
}

// Every stream callback goes through here, because an exception must not unwind into libpulse's C
// frames. It is noexcept, and the handler called from report() gets a try block of its own.
template<typename Step>
void PulseStream::guarded(const char* what, Step step) noexcept
{
    try {
        step();
        return;
    } catch (const std::exception& e) {
        log::error("app_lib::audio::mic", "the {} callback failed: {}", what, e.what());
    } catch (...) {
        log::error("app_lib::audio::mic", "the {} callback failed", what);
    }
    // Set before reporting, so the capture counts as ended even if the error handler throws. From
    // here on read_available drops blocks without delivering them.
    m_failed = true;
    try {
        report(StreamError {StreamErrorKind::BackendSpecific, zuvo::format("the capture failed in its {} callback", what)});
    } catch (...) {
        // The error handler itself failed; the capture stays ended.
    }
}

void PulseStream::report(StreamError error)
{
    if (m_reported)
        return;
    // Set before the handler is called: if the handler throws, guarded() comes back here and must
    // not call it a second time.
    m_reported = true;
    if (m_callbacks.on_error)
        m_callbacks.on_error(error);
}

void PulseStream::on_state(pa_stream* s, void* userdata)
{
    auto* self = static_cast<PulseStream*>(userdata);
    // open() may be asleep in wait_locked for this very change, so it is woken for each state and
    // not only for failures.
    pa_threaded_mainloop_signal(self->m_backend.loop(), 0);
    self->guarded("state", [&] { self->state_changed(s); });
}

void PulseStream::state_changed(pa_stream* s)
{
    if (pa_stream_get_state(s) != PA_STREAM_FAILED || !m_running || m_reported)
        return;
    // The error code belongs to the whole context and may say nothing of this stream. When it is
    // OK or only reports a closed connection, the context's state decides: still ready means the
    // stream alone was killed, as when its source vanished; otherwise the server is gone.
    int err = pa_context_errno(m_backend.context());
    if (err == PA_OK || err == PA_ERR_CONNECTIONTERMINATED)
        err = pa_context_get_state(m_backend.context()) == PA_CONTEXT_READY ? PA_ERR_KILLED : PA_ERR_CONNECTIONTERMINATED;
    auto error = error_from(err);
    // The sound server went away under a running stream (a restart): the stream is gone for good, as
    // with an unplugged microphone, and the user is told so in the same words.
    if (err == PA_ERR_CONNECTIONTERMINATED)
        error.kind = StreamErrorKind::StreamInvalidated;
    report(std::move(error));
}

void PulseStream::on_read(pa_stream* s, size_t, void* userdata)
{
    auto* self = static_cast<PulseStream*>(userdata);
    self->guarded("read", [&] { self->read_available(s); });
}

void PulseStream::read_available(pa_stream* s)
{
    // Loops because several fragments may have queued up by the time the callback runs.
    while (pa_stream_readable_size(s) > 0) {
        const void* data = nullptr;
        size_t n = 0;
        // Zero bytes means the buffer is empty, and then there is nothing to drop. That is why the
        // guard is created only after this test.
        if (pa_stream_peek(s, &data, &n) < 0 || n == 0)
            return;
        // Dropped however the delivery ends, so a failure never leaves the fragment peeked.
        ScopeGuard drop([s] { pa_stream_drop(s); });
        // Null data with a length above zero is a hole in the recording: nothing is delivered for
        // it, but it must still be dropped for the read position to move on.
        if (data && !m_failed)
            deliver(data, n);
    }
}

// The block as samples, in place when it is aligned for them (libpulse's blocks are), else copied once.
template<typename T>
std::span<const T> samples_of(const void* data, std::size_t bytes, std::vector<T>& spare)
{
    // Rounds down to whole samples: 10 bytes of float give 2 samples and the last 2 bytes are left
    // out.
    std::size_t count = bytes / sizeof(T);
    if (reinterpret_cast<std::uintptr_t>(data) % alignof(T) == 0)
        return {static_cast<const T*>(data), count};
    // The spare vector belongs to the stream and keeps its capacity, so later blocks of the same
    // size need no allocation.
    spare.resize(count);
    std::memcpy(spare.data(), data, count * sizeof(T));
    return spare;
}

// The span points into libpulse's fragment or into the spare buffer, so it is good only during the
// call. A callback that wants the samples later has to copy them.
void PulseStream::deliver(const void* data, std::size_t bytes)
{
    if (m_type == SampleType::F32)
        m_callbacks.on_f32(samples_of(data, bytes, m_spare_f32));
    else
        m_callbacks.on_i16(samples_of(data, bytes, m_spare_i16));
}

// An overrun loses audio but the stream goes on. It therefore bypasses report(): it may be
// announced many times and doesn't use up the stream's single final error.
void PulseStream::on_overflow(pa_stream*, void* userdata)
{
    auto* self = static_cast<PulseStream*>(userdata);
    self->guarded("overflow", [&] {
        if (self->m_callbacks.on_error)
            self->m_callbacks.on_error(StreamError {StreamErrorKind::Xrun, {}});
    });
}

// Creates the stream and waits until the server has accepted it. On failure the half-open stream
// stays in m_stream for the destructor to release.
std::optional<StreamError> PulseStream::open(const InputDevice& device, const InputConfig& config, const pa_channel_map& map)
{
    m_type = config.sample_type;
    pa_sample_spec spec;
    spec.format = config.sample_type == SampleType::F32 ? PA_SAMPLE_FLOAT32NE : PA_SAMPLE_S16NE;
    spec.rate = config.rate;
    spec.channels = static_cast<std::uint8_t>(config.channels);
    // Turns away formats libpulse can't handle, such as zero channels, before a stream is created
    // from them.
    if (!pa_sample_spec_valid(&spec))
        return StreamError {StreamErrorKind::UnsupportedConfig, {}};

    pa_threaded_mainloop_lock(m_backend.loop());
    // A map with a different channel count would make the creation fail, so it is passed only when
    // it fits the spec; with null, libpulse uses its default layout.
    m_stream = pa_stream_new(m_backend.context(), "Zuvo recording", &spec, pa_channel_map_valid(&map) && map.channels == spec.channels ? &map : nullptr);
    if (!m_stream) {
        auto e = error_from(pa_context_errno(m_backend.context()));
        pa_threaded_mainloop_unlock(m_backend.loop());
        return e;
    }
    pa_stream_set_state_callback(m_stream, on_state, this);
    pa_stream_set_read_callback(m_stream, on_read, this);
    pa_stream_set_overflow_callback(m_stream, on_overflow, this);
    // Blocks of about 20 ms, as a device's default buffer would deliver them.
    pa_buffer_attr attr;
    // The largest 32-bit value tells the server to choose for itself. The three fields on the next
    // line matter only for playback.
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    // For 48 kHz mono float, 20 ms is 960 frames of 4 bytes, so 3,840 bytes; stereo doubles that.
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(20'000, &spec));
    // START_CORKED keeps audio from flowing until start(), and ADJUST_LATENCY asks the server to
    // fit the device's own latency to the fragment size.
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED);
    std::optional<StreamError> failure;
    if (pa_stream_connect_record(m_stream, device.id.c_str(), &attr, flags) < 0) {
        failure = error_from(pa_context_errno(m_backend.context()));
    } else {
        bool settled = m_backend.wait_locked([&] {
            auto st = pa_stream_get_state(m_stream);
            return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
        }, query_wait);
        if (!settled)
            failure = StreamError {StreamErrorKind::Other, "The sound server did not open the microphone in time."};
        else if (pa_stream_get_state(m_stream) != PA_STREAM_READY)
            failure = error_from(pa_context_errno(m_backend.context()));
    }
    pa_threaded_mainloop_unlock(m_backend.loop());
    return failure;
}

// Needs a successful open(). The wait inside gives up the lock, so the first blocks may reach the
// callbacks before this function returns.
std::optional<StreamError> PulseStream::start()
{
    pa_threaded_mainloop_lock(m_backend.loop());
    struct Done {
        pa_threaded_mainloop* loop;
        bool done = false;
        bool ok = false;
    } done {m_backend.loop(), false, false};
    pa_operation* op = pa_stream_cork(m_stream, 0, [](pa_stream*, int success, void* userdata) {
        auto* d = static_cast<Done*>(userdata);
        d->ok = success != 0;
        d->done = true;
        pa_threaded_mainloop_signal(d->loop, 0);
    }, &done);
    std::optional<StreamError> failure;
    if (!op) {
        failure = error_from(pa_context_errno(m_backend.context()));
    } else {
        bool settled = m_backend.wait_locked([&] { return done.done; }, query_wait);
        // Cancelled for the same reason as in run_query: the callback would write to `done` on
        // this stack frame.
        if (!settled)
            pa_operation_cancel(op);
        pa_operation_unref(op);
        if (!settled)
            failure = StreamError {StreamErrorKind::Other, "The sound server did not start the microphone in time."};
        else if (!done.ok)
            failure = error_from(pa_context_errno(m_backend.context()));
    }
    // Set while the lock is still held, so the loop thread can't handle a state change between the
    // success and the flag.
    if (!failure)
        m_running = true;
    pa_threaded_mainloop_unlock(m_backend.loop());
    return failure;
}

// Looks the source up afresh, which supplies the channel map and catches a device that has gone
// since it was listed. The lookup also fails without a connection, so open() is never reached with
// a null context.
StreamOrError PulseBackend::build_input_stream(const InputDevice& device, const InputConfig& config, StreamCallbacks callbacks)
{
    auto facts = source_by_name(device.id);
    if (!facts)
        return StreamError {StreamErrorKind::DeviceNotAvailable, {}};
    auto stream = std::make_unique<PulseStream>(*this, std::move(callbacks));
    if (auto failed = stream->open(device, config, facts->map))
        return *failed;
    return std::unique_ptr<InputStream>(std::move(stream));
}

} // namespace

// The backend comes back unconnected: nothing touches the sound server until connect() is called.
BackendFactory system_backend_factory()
{
    return [] { return std::make_unique<PulseBackend>(); };
}

} // namespace zuvo::audio
