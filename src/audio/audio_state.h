// AudioState: the whole current recording (16 kHz samples) and the running capture session.
// Thread affinity: any thread; the session lock is taken by the audio commands and by subscribers.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/audio_backend.h"
#include "audio/capture_source.h"
#include "audio/chunk_queue.h"
#include "platform/mic_permission.h"

namespace zuvo::audio {

// Every sample taken since the last clear or final pass; sessions append, never empty it.
struct Recording {
    std::mutex mutex;
    std::vector<float> samples;
};

// The queues of the live recognition runs. Only grows while its session lives.
class Subscribers {
public:
    void add(std::shared_ptr<ChunkQueue> queue);
    // A copy of `item` into every queue, in order of subscription.
    void broadcast(const QueueItem& item);
    std::size_t size() const;

private:
    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<ChunkQueue>> m_queues;
};

// The running recording. Releasing it stops it completely: source stopped, flag raised, thread joined.
struct AudioSession {
    std::unique_ptr<CaptureSource> source;
    std::shared_ptr<Subscribers> subscribers = std::make_shared<Subscribers>();
    std::shared_ptr<std::atomic<bool>> stop_flag = std::make_shared<std::atomic<bool>>(false);
    std::jthread thread;

    AudioSession() = default;
    AudioSession(const AudioSession&) = delete;
    AudioSession& operator=(const AudioSession&) = delete;
    ~AudioSession() { stop(); }

    // Source first, then the flag: the session thread drains what the source flushed, sends End and ends.
    void stop();
};

struct AudioState {
    std::shared_ptr<Recording> recording = std::make_shared<Recording>();

    // The system's audio and microphone authorisation; tests put stand-ins here.
    BackendFactory backend = system_backend_factory();
    std::shared_ptr<platform::MicAuthorization> authorization = platform::system_mic_authorization();

    // Held by audio_start/audio_stop/audio_clear for their whole run, and by subscribe().
    std::mutex session_mutex;
    std::unique_ptr<AudioSession> session;

    // Adds `queue` to the running session's subscribers under the session lock; false when no
    // recording session is held.
    bool subscribe(std::shared_ptr<ChunkQueue> queue);

    // The whole recording, leaving it empty (the final pass).
    std::vector<float> take_recording();
    std::size_t recording_size() const;
};

} // namespace zuvo::audio
