// One live recognition run (the zuvo-stt thread): subscriber queue in, stt:partial and stt:final out.
// Thread affinity: a StreamDecoder belongs to its run's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "audio/chunk_queue.h"
#include "common/json.h"
#include "stt/stream_recognizer.h"

namespace zuvo::desktop {
class App;
}

namespace zuvo::stt {

struct SttPartial {
    std::string text;
};
struct SttFinal {
    std::uint64_t id;
    std::string text;
};
using SttEvent = std::variant<SttPartial, SttFinal>;

// The event's name and payload as the pages receive them.
std::string stt_event_name(const SttEvent&);
OrderedJson stt_event_payload(const SttEvent&);
// To every window; a failure to emit is ignored.
void emit_stt_event(desktop::App&, const SttEvent&);

using SttEmitter = std::function<void(const SttEvent&)>;

struct StreamDecoder {
    std::shared_ptr<StreamRecognizer> recognizer;
    const SherpaOnnxOnlineStream* stream = nullptr;
    SttEmitter emit;
    std::string last_partial;
    std::uint64_t next_segment_id = 0;
    std::uint64_t segment_count = 0;
    std::vector<std::uint64_t> partial_latencies_us;

    // Creates the run's stream; false when the library refuses.
    bool open(std::shared_ptr<StreamRecognizer>, SttEmitter);
    // Destroys the stream before the recogniser reference goes.
    void close();
};

// Feeds one chunk and emits what results (a partial, or a final at an endpoint).
void decode_chunk(StreamDecoder&, std::span<const float> samples);
// One second of silence, input finished, the last segment closed, the stream reset.
void flush_decoder(StreamDecoder&);
// The summary line after the flush.
void log_summary(const StreamDecoder&);

// The body of one run; `emit` receives the events in order.
void run_recognition(SttEmitter emit, std::shared_ptr<StreamRecognizer>, std::shared_ptr<audio::ChunkQueue>,
                     std::shared_ptr<std::atomic<bool>> stop);
// The same, emitting to every window of the application.
void run_recognition(desktop::App&, std::shared_ptr<StreamRecognizer>, std::shared_ptr<audio::ChunkQueue>,
                     std::shared_ptr<std::atomic<bool>> stop);

} // namespace zuvo::stt
