// CaptureSource: what records audio into a capture queue (the microphone or the WAV test file).
#pragma once

#include <memory>

#include "audio/chunk_queue.h"
#include "common/result.h"

namespace zuvo::audio {

class CaptureSource {
public:
    virtual ~CaptureSource() = default;
    // Returns once audio flows or the start failed; then pushes into `queue` from threads of its own.
    virtual std::optional<AudioError> start(std::shared_ptr<ChunkQueue> queue) = 0;
    // Returns once the source will push nothing more. Safe to repeat and on a source never started.
    virtual void stop() = 0;
};

} // namespace zuvo::audio
