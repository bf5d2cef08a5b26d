// SttState: the running live recognition and the streaming recogniser, kept for the life of the process.
// Thread affinity: any thread; the two locks are never held together.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "stt/stream_recognizer.h"

namespace zuvo::stt {

// One running recognition: its stop flag (shared with the thread) and the zuvo-stt thread.
struct SttSession {
    std::shared_ptr<std::atomic<bool>> stop;
    std::jthread thread;

    // Raises the flag and waits for the thread (its last final is then emitted).
    void finish();
};

struct SttState {
    // The run started last, until stt_stop or the next stt_start takes it out.
    std::mutex session_mutex;
    std::optional<SttSession> session;

    // Filled by the first successful load, replaced only by a later load, never cleared.
    std::mutex recognizer_mutex;
    std::shared_ptr<StreamRecognizer> recognizer;

    SttState() = default;
    SttState(const SttState&) = delete;
    SttState& operator=(const SttState&) = delete;
    // A run still going at exit is finished before its recogniser goes.
    ~SttState();
};

} // namespace zuvo::stt
