// The final pass's recogniser: the Transcriber interface and the Whisper model behind it.
// Thread affinity: loading blocks; a WhisperTranscriber may transcribe from several threads at once.
#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "common/result.h"

struct SherpaOnnxOfflineRecognizer;

namespace zuvo::stt {

class Transcriber {
public:
    virtual ~Transcriber() = default;
    // 16 kHz mono samples in, the recognised text (untrimmed) or a failure text out.
    virtual Result<std::string> transcribe(std::span<const float> samples) const = 0;
};

// Owns the library's offline recogniser; destroyed with the last reference.
class WhisperRecognizer {
public:
    explicit WhisperRecognizer(const SherpaOnnxOfflineRecognizer* handle) : m_handle(handle) {}
    ~WhisperRecognizer();
    WhisperRecognizer(const WhisperRecognizer&) = delete;
    WhisperRecognizer& operator=(const WhisperRecognizer&) = delete;
    const SherpaOnnxOfflineRecognizer* handle() const { return m_handle; }

private:
    const SherpaOnnxOfflineRecognizer* m_handle;
};

// Finds the encoder, decoder and tokens files below `folder` and creates the recogniser.
Result<std::shared_ptr<WhisperRecognizer>> load_whisper_recognizer(const std::filesystem::path& folder);

class WhisperTranscriber final : public Transcriber {
public:
    explicit WhisperTranscriber(std::shared_ptr<WhisperRecognizer> recognizer) : m_recognizer(std::move(recognizer)) {}
    Result<std::string> transcribe(std::span<const float> samples) const override;

private:
    std::shared_ptr<WhisperRecognizer> m_recognizer;
};

} // namespace zuvo::stt
