// The recording session thread (zuvo-audio-sess): recording, levels, the silence rule and the fan-out.
#pragma once

#include <atomic>
#include <memory>

#include "audio/audio_state.h"
#include "audio/chunk_queue.h"

namespace zuvo::audio {

constexpr std::size_t level_window = 1'066;
constexpr std::size_t silence_samples = 48'000;

// How the session reaches the pages. Any thread.
class AudioEvents {
public:
    virtual ~AudioEvents() = default;
    virtual void level(float rms) = 0;
    virtual void error(const AudioError& error) = 0;
};

struct SessionInputs {
    std::shared_ptr<ChunkQueue> capture;
    std::shared_ptr<Recording> recording;
    std::shared_ptr<AudioEvents> events;
    std::shared_ptr<Subscribers> subscribers;
    std::shared_ptr<std::atomic<bool>> stop;
    bool silence_watch = false;
};

// Runs until a stop finds the capture queue empty, an Error, or End; each ending sends exactly one
// terminal item to every subscriber.
void run_audio_session(SessionInputs inputs);

// {"rms":<shortest 32-bit form>}, null when not finite.
std::string level_payload(float rms);

} // namespace zuvo::audio
