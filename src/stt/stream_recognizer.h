// StreamRecognizer: the shared streaming recogniser, its loading from a model folder, and guarded stream calls.
// Thread affinity: loading blocks (run it on a task thread); one recognition run uses a recogniser at a time.
#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "common/result.h"

struct SherpaOnnxOnlineRecognizer;
struct SherpaOnnxOnlineStream;

namespace zuvo::stt {

class StreamRecognizer {
public:
    // Takes ownership of the library's recogniser; destroyed once, with the last reference.
    explicit StreamRecognizer(const SherpaOnnxOnlineRecognizer* handle) : m_handle(handle) {}
    ~StreamRecognizer();
    StreamRecognizer(const StreamRecognizer&) = delete;
    StreamRecognizer& operator=(const StreamRecognizer&) = delete;

    // Every library call is guarded: a throw inside the library becomes the neutral answer.
    const SherpaOnnxOnlineStream* create_stream() const; // null on failure
    void destroy_stream(const SherpaOnnxOnlineStream*) const;
    void accept(const SherpaOnnxOnlineStream*, std::span<const float> samples) const;
    void decode_ready(const SherpaOnnxOnlineStream*) const;
    // The current segment's text ("" when the result is missing or unreadable).
    std::string text(const SherpaOnnxOnlineStream*) const;
    bool is_endpoint(const SherpaOnnxOnlineStream*) const;
    void reset(const SherpaOnnxOnlineStream*) const;
    void input_finished(const SherpaOnnxOnlineStream*) const;

private:
    const SherpaOnnxOnlineRecognizer* m_handle;
};

// Finds the transducer files and token table below `folder` and creates the recogniser.
Result<std::shared_ptr<StreamRecognizer>> load_stream_recognizer(const std::filesystem::path& folder);

} // namespace zuvo::stt
