// MicrophoneSource: records an input device on thread zuvo-mic into a capture queue as 16 kHz chunks.
// Thread affinity: start/stop from one owner thread at a time; callbacks run on the library's thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "audio/audio_backend.h"
#include "audio/capture_source.h"

namespace zuvo::audio {

struct MicrophoneTiming {
    std::chrono::milliseconds start_wait {5000};
    // A thread that has not finished its flush by then is cut off; what it still holds is lost.
    std::chrono::milliseconds stop_wait {2000};
};

class MicrophoneSource final : public CaptureSource {
public:
    explicit MicrophoneSource(std::optional<std::string> device, BackendFactory backend = system_backend_factory(), MicrophoneTiming timing = {});
    // Without a stop: the thread sees its stop channel closed, flushes and ends by itself.
    ~MicrophoneSource() override;

    std::optional<AudioError> start(std::shared_ptr<ChunkQueue> queue) override;
    void stop() override;

    struct Run; // what the source and zuvo-mic share for one start

private:
    std::optional<std::string> m_device;
    BackendFactory m_backend;
    MicrophoneTiming m_timing;
    std::shared_ptr<Run> m_run;
    std::jthread m_thread;
};

} // namespace zuvo::audio
