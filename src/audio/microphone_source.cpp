// MicrophoneSource: device choice, stream callbacks, the start report, and the bounded stop with its flush.
#include "audio/microphone_source.h"


#include <condition_variable>
#include <mutex>

#include "audio/capture_state.h"
#include "common/log.h"
#include "common/thread.h"

namespace zuvo::audio {

namespace {
// Records an input device on a background thread and feeds a chunk queue. start launches the
// thread and waits for its one report; the thread opens the device, prepares the capture state,
// starts the stream, reports, and sleeps until told to stop. Meanwhile the stream callbacks push
// audio and errors under the capture mutex. stop requests the end and waits a limited time while
// the thread releases the stream and flushes; after that it closes the gate and detaches the
// thread. Both sides share ownership of Run, so it outlives whichever ends first.
constexpr std::string_view target = "app_lib::audio::mic";
}

// The first mutex guards the start and stop signals, capture_mutex the audio state, so a block
// being resampled does not hold up a stop request.
struct MicrophoneSource::Run {
    std::mutex mutex;
    std::condition_variable changed;
    // The outer optional tells whether a report was made; inside it, empty means the stream
    // started and a value is the failure.
    std::optional<std::optional<AudioError>> report; // the one start report
    bool stop_requested = false;                     // a stop message, or the channel closed
    bool finished = false;                           // zuvo-mic is past its flush

    // The capture state and the gate that cuts off a thread that did not stop in time.
    std::mutex capture_mutex;
    bool closed = false;
    // Empty until the device format is known and again after the flush; blocks arriving in either
    // period are ignored.
    std::optional<CaptureState> capture;

    void send_report(std::optional<AudioError> r)
    {
        std::lock_guard lock(mutex);
        if (!report)
            report = std::move(r);
        changed.notify_all();
    }
    // The flag stays set, so a request made before the thread begins to wait is not lost.
    void request_stop()
    {
        std::lock_guard lock(mutex);
        stop_requested = true;
        changed.notify_all();
    }
};

namespace {

using Run = MicrophoneSource::Run;

std::optional<InputDevice> choose_device(AudioBackend& backend, const std::optional<std::string>& wanted)
{
    if (wanted) {
        auto first = backend.input_devices();
        bool listed = false;
        if (first.ok())
            for (auto& d : *first)
                listed = listed || d.name == *wanted;
        if (listed) {
            // The device handed back comes from this second listing. If it has vanished since the
            // first, the search falls through to the default device, just as for a name that was
            // never listed.
            auto second = backend.input_devices();
            if (second.ok())
                for (auto& d : *second)
                    if (d.name == *wanted)
                        return d;
        }
        log::info(target, "the chosen microphone is not connected; using the default one");
    }
    return backend.default_input();
}

// A failed start must always report something, so a category that map_stream_error leaves out
// becomes Other with the error's own text; during recording the same categories are ignored.
AudioError stream_failure(const StreamError& e)
{
    if (auto mapped = map_stream_error(e))
        return *mapped;
    return {AudioErrorKind::Other, e.text(), e.cause};
}

void deliver(Run& run, std::span<const float> samples, ChunkQueue& queue)
{
    // Held through processing and pushing, so once stop has set closed under this mutex, no block
    // can still be on its way into the queue.
    std::lock_guard lock(run.capture_mutex);
    if (run.closed || !run.capture)
        return;
    process_input_block(*run.capture, samples, queue);
}

void run_microphone(std::shared_ptr<Run> run, std::optional<std::string> device_name, std::shared_ptr<ChunkQueue> queue, BackendFactory factory)
{
    std::unique_ptr<AudioBackend> backend = factory();
    if (auto failed = backend->connect()) {
        run->send_report(stream_failure(*failed));
        return;
    }
    auto device = choose_device(*backend, device_name);
    if (!device) {
        run->send_report(AudioError(AudioErrorKind::NoDevice, "No microphone was found. Connect one and try again."));
        return;
    }
    auto config = backend->default_input_config(*device);
    if (!config.ok()) {
        run->send_report(AudioError(AudioErrorKind::NoDevice, format("No usable microphone: {}", config.error_text())));
        return;
    }
    auto capture = CaptureState::create(config->rate, config->channels);
    if (!capture.ok()) {
        run->send_report(AudioError(AudioErrorKind::UnsupportedFormat, format("resampler: {}", capture.error_text())));
        return;
    }
    {
        // The state has to be in place before the stream is built, or deliver would discard the
        // first blocks.
        std::lock_guard lock(run->capture_mutex);
        run->capture = std::move(capture).value();
    }
    log::info(target, "microphone opened: {} Hz, {} channel(s), {}", config->rate, config->channels, sample_type_name(config->sample_type));

    StreamCallbacks callbacks;
    Run* r = run.get(); // the stream is released before `run` goes
    ChunkQueue* q = queue.get();
    callbacks.on_f32 = [r, q](std::span<const float> samples) { deliver(*r, samples, *q); };
    callbacks.on_i16 = [r, q](std::span<const std::int16_t> samples) {
        auto converted = i16_to_f32(samples);
        deliver(*r, converted, *q);
    };
    callbacks.on_error = [r, q](const StreamError& e) {
        auto mapped = map_stream_error(e);
        if (!mapped)
            return; // route changes, real-time refusals and overruns only deserve a debug line
        std::lock_guard lock(r->capture_mutex);
        if (!r->closed)
            q->push(QueueItem::error(*mapped));
    };

    auto built = backend->build_input_stream(*device, *config, std::move(callbacks));
    if (auto* e = std::get_if<StreamError>(&built)) {
        run->send_report(stream_failure(*e));
        return;
    }
    auto stream = std::move(std::get<std::unique_ptr<InputStream>>(built));
    if (auto failed = stream->start()) {
        stream.reset();
        run->send_report(stream_failure(*failed));
        return;
    }
    run->send_report(std::nullopt);

    {
        std::unique_lock lock(run->mutex);
        // Returns at once if the stop was requested earlier, as happens when start gave up
        // waiting.
        run->changed.wait(lock, [&] { return run->stop_requested; });
    }
    // The stream goes before the flush, so that the padded tail comes after the audio it
    // delivered. The capture mutex is not held here, because a callback still running may need it.
    stream.reset();
    backend.reset();

    std::lock_guard lock(run->capture_mutex);
    if (!run->closed && run->capture)
        flush_capture(*run->capture, *queue);
    run->capture.reset();
}

} // namespace

MicrophoneSource::MicrophoneSource(std::optional<std::string> device, BackendFactory backend, MicrophoneTiming timing)
    : m_device(std::move(device)), m_backend(std::move(backend)), m_timing(timing)
{
}

MicrophoneSource::~MicrophoneSource()
{
    if (m_run)
        m_run->request_stop();
    // A joinable jthread joins when destroyed, which could block the owner for as long as the
    // audio library takes.
    if (m_thread.joinable())
        m_thread.detach(); // released without a stop: the thread flushes and ends by itself
}

std::optional<AudioError> MicrophoneSource::start(std::shared_ptr<ChunkQueue> queue)
{
    // Already running: this counts as success, and the new queue is ignored.
    if (m_thread.joinable())
        return std::nullopt;
    auto run = std::make_shared<Run>();
    std::jthread thread;
    try {
        thread = start_named("zuvo-mic", [run, device = m_device, queue = std::move(queue), factory = m_backend](std::stop_token) mutable {
            // Marks the run finished however the body ends.
            struct Finish {
                std::shared_ptr<Run> run;
                ~Finish()
                {
                    std::lock_guard lock(run->mutex);
                    run->finished = true;
                    run->changed.notify_all();
                }
            } finish {run};
            run_microphone(run, std::move(device), std::move(queue), std::move(factory));
        }, {std::string(target), "microphone thread"});
    } catch (const std::system_error& e) {
        return AudioError(AudioErrorKind::Other, format("thread: {}", e.what()));
    }

    std::unique_lock lock(run->mutex);
    // Waiting for finished as well ends the wait early when the thread dies without a report.
    bool reported = run->changed.wait_for(lock, m_timing.start_wait, [&] { return run->report.has_value() || run->finished; });
    if (reported && run->report && !*run->report) {
        lock.unlock();
        m_run = std::move(run);
        m_thread = std::move(thread);
        return std::nullopt;
    }
    if (reported && run->report) {
        AudioError error = **run->report;
        // Must be unlocked before the join, since the thread's Finish guard takes the same mutex
        // on its way out.
        lock.unlock();
        thread.join();
        return error;
    }
    // Too late, or the thread died: a thread that still comes up finds its stop channel closed.
    run->stop_requested = true;
    run->changed.notify_all();
    lock.unlock();
    thread.detach();
    return AudioError(AudioErrorKind::Other, "The microphone did not start in time.");
}

void MicrophoneSource::stop()
{
    // Moving the pointer out makes a repeated stop find nothing to do.
    auto run = std::move(m_run);
    if (!run) {
        if (m_thread.joinable())
            m_thread.join();
        return;
    }
    run->request_stop();
    std::unique_lock lock(run->mutex);
    // Waits for the flag because join has no time limit; once finished is set, the join below is
    // brief.
    bool finished = run->changed.wait_for(lock, m_timing.stop_wait, [&] { return run->finished; });
    lock.unlock();
    if (finished) {
        m_thread.join();
        return;
    }
    {
        // Taking this mutex waits for a block or flush already in progress; afterwards the
        // callbacks and the late thread see closed and push nothing.
        std::lock_guard gate(run->capture_mutex);
        run->closed = true;
    }
    // The library never gave the stream back; leave the thread behind rather than hang the caller.
    m_thread.detach();
    log::warn(target, "the microphone did not stop within {} ms; the end of this recording is lost",
        static_cast<long long>(m_timing.stop_wait.count()));
}

} // namespace zuvo::audio
