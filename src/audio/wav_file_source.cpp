// WavFileSource: reads and checks the whole file at start, then feeds chunk by chunk.
#include "audio/wav_file_source.h"

#include "audio/capture_state.h"
#include "audio/wav_reader.h"
#include "common/format.h"
#include "common/thread.h"

namespace zuvo::audio {

namespace {

// Runs on the feeder thread and owns or shares everything it touches, so it can outlive the
// WavFileSource that started it.
void feed_wav_chunks(std::vector<std::vector<float>> chunks, std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<ChunkQueue> queue, Pacer pacer, bool fast)
{
    for (auto& chunk : chunks) {
        // Checked once per chunk, before the push: a stop during the pause lets that pause finish,
        // then leaves without pushing End.
        if (stop->load())
            return;
        queue->push(QueueItem::audio(std::move(chunk)));
        if (!fast)
            pacer(std::chrono::milliseconds(100));
    }
    // Also reached at once when there are no chunks, so an empty file still delivers End.
    queue->push(QueueItem::end());
}

} // namespace

Pacer sleeping_pacer()
{
    return [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

WavFileSource::WavFileSource(std::filesystem::path path, Pacer pacer, bool fast) : m_path(std::move(path)), m_pacer(std::move(pacer)), m_fast(fast) {}

WavFileSource::~WavFileSource()
{
    // A jthread left joinable would join in its destructor and block until the whole file had
    // played.
    if (m_thread.joinable())
        m_thread.detach(); // released without a stop: the feeder runs out of chunks and ends by itself
}

std::optional<AudioError> WavFileSource::start(std::shared_ptr<ChunkQueue> queue)
{
    // Every check comes before the thread is made, so a refused file leaves the queue untouched.
    auto reader = WavReader::open(m_path);
    if (!reader.ok())
        return AudioError(AudioErrorKind::Other, format("cannot open WAV: {}", reader.error_text()));
    const auto& h = reader->header();
    if (h.channels != 1 || h.sample_rate != capture_rate)
        return AudioError(AudioErrorKind::UnsupportedFormat, format("expected 16 kHz mono, got {} Hz with {} channel(s)", h.sample_rate, h.channels));
    auto samples = reader->read_f32();
    if (!samples.ok())
        return AudioError(AudioErrorKind::UnsupportedFormat, samples.error_text());

    std::vector<std::vector<float>> chunks;
    // The last chunk may be short: with chunk_samples at 1,600, 4,000 samples become 1,600, 1,600
    // and 800.
    for (std::size_t at = 0; at < samples->size(); at += chunk_samples) {
        auto end = std::min(samples->size(), at + chunk_samples);
        chunks.emplace_back(samples->begin() + static_cast<std::ptrdiff_t>(at), samples->begin() + static_cast<std::ptrdiff_t>(end));
    }
    // Cleared before the thread exists; a flag left set by an earlier stop() would end the new
    // feeder at its first check.
    m_stop->store(false);
    std::jthread thread;
    try {
        // Captures copies and shared pointers, not `this`, because the destructor may detach the
        // thread.
        thread = start_named("zuvo-wav-feed", [chunks = std::move(chunks), stop = m_stop, queue = std::move(queue), pacer = m_pacer,
                                               fast = m_fast](std::stop_token) mutable {
            feed_wav_chunks(std::move(chunks), stop, std::move(queue), pacer, fast);
        }, {"app_lib::audio::wav", "WAV feeder"});
    } catch (const std::system_error& e) {
        return AudioError(AudioErrorKind::Other, format("thread: {}", e.what()));
    }
    // Assigning over a joinable jthread would join the older feeder and hold up this call until it
    // finished.
    if (m_thread.joinable())
        m_thread.detach(); // a source started twice lets the older feeder run out
    m_thread = std::move(thread);
    return std::nullopt;
}

void WavFileSource::stop()
{
    // Set before the join, which would otherwise wait for the rest of the file.
    m_stop->store(true);
    if (m_thread.joinable())
        m_thread.join();
}

} // namespace zuvo::audio
