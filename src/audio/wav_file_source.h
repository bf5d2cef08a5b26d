// WavFileSource: plays a 16 kHz mono WAV file into the capture queue at real-time pace (the test switch).
// Thread affinity: start/stop from the owner's thread; the feeder thread is unnamed.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "audio/capture_source.h"

namespace zuvo::audio {

using Pacer = std::function<void(std::chrono::milliseconds)>;

class WavFileSource final : public CaptureSource {
public:
    WavFileSource(std::filesystem::path path, Pacer pacer, bool fast = false);
    // Without a stop the feeder plays to the end and pushes End.
    ~WavFileSource() override;

    std::optional<AudioError> start(std::shared_ptr<ChunkQueue> queue) override;
    void stop() override;

private:
    std::filesystem::path m_path;
    Pacer m_pacer;
    bool m_fast;
    std::shared_ptr<std::atomic<bool>> m_stop = std::make_shared<std::atomic<bool>>(false);
    std::jthread m_thread;
};

// The pace a live microphone would deliver: one 100 ms chunk per 100 ms.
Pacer sleeping_pacer();

} // namespace zuvo::audio
