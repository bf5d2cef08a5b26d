// Whisper recogniser loading and transcription through the library's offline recogniser.
#include "stt/whisper.h"

#include <chrono>

#include "common/json.h"
#include "common/log.h"
#include "common/unicode.h"
#include "stt/model_files.h"
#include "stt/recognizer_config.h"
#include "stt/sherpa_api.h"
#include "stt/sherpa_library.h"

namespace zuvo::stt {

namespace {

constexpr const char* k_log_target = "app_lib::stt::final_pass";
constexpr const char* k_no_result = "Whisper returned no result";

} // namespace

// A destructor must not let an exception out, as that would end the process; a throw from the
// library is dropped.
WhisperRecognizer::~WhisperRecognizer()
{
    try {
        SherpaOnnxDestroyOfflineRecognizer(m_handle);
    } catch (...) {
    }
}

Result<std::shared_ptr<WhisperRecognizer>> load_whisper_recognizer(const std::filesystem::path& folder)
{
    auto started = std::chrono::steady_clock::now();
    // The files are looked up before the library is checked, so an incomplete folder is reported
    // by the part it lacks.
    auto files = list_model_files(folder);
    auto encoder = pick_whisper_file(files, "encoder");
    if (!encoder)
        return Error("Whisper model has no encoder file");
    auto decoder = pick_whisper_file(files, "decoder");
    if (!decoder)
        return Error("Whisper model has no decoder file");
    auto tokens = find_file_named(files, "tokens.txt", true);
    if (!tokens)
        return Error("Whisper model has no tokens file");
    ZUVO_TRY(check_library());

    WhisperModelFiles names {path_text(*encoder), path_text(*decoder), path_text(*tokens)};
    auto config = whisper_recognizer_config(names);

    // A throw and a null handle are treated alike: both end in the one error below.
    const SherpaOnnxOfflineRecognizer* handle = nullptr;
    try {
        handle = SherpaOnnxCreateOfflineRecognizer(&config);
    } catch (...) {
        handle = nullptr;
    }
    if (!handle)
        return Error("the Whisper model could not be loaded (corrupt or incompatible files)");
    // Counted from the top of the function, so the file search and the library check are included.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    log::info(k_log_target, "Whisper model loaded in {} ms", ms.count());
    return std::make_shared<WhisperRecognizer>(handle);
}

// Each call makes its own stream on the shared recogniser and frees it before returning; nothing
// is kept between calls.
Result<std::string> WhisperTranscriber::transcribe(std::span<const float> samples) const
{
    const SherpaOnnxOfflineRecognizer* recognizer = m_recognizer->handle();
    // Declared outside the try block so that the stream can be freed after a throw as well.
    const SherpaOnnxOfflineStream* stream = nullptr;
    std::string json;
    bool got_result = false;
    try {
        stream = SherpaOnnxCreateOfflineStream(recognizer);
        if (stream) {
            // The rate is fixed, so the caller must supply 16 kHz samples: 48000 of them are 3
            // seconds.
            SherpaOnnxAcceptWaveformOffline(stream, 16000, samples.data(), static_cast<int32_t>(samples.size()));
            SherpaOnnxDecodeOfflineStream(recognizer, stream);
            if (const char* result = SherpaOnnxGetOfflineStreamResultAsJson(stream)) {
                // The text is copied, with its UTF-8 made valid, before the library's buffer is
                // released on the line after next.
                json = unicode::make_valid(result);
                got_result = true;
                SherpaOnnxDestroyOfflineStreamResultJson(result);
            }
        }
    } catch (...) {
        // A throw at any step discards the result, even when the JSON had already been copied.
        got_result = false;
    }
    if (stream) {
        try {
            SherpaOnnxDestroyOfflineStream(stream);
        } catch (...) {
        }
    }
    if (!got_result)
        return Error(k_no_result);
    // JSON that cannot be parsed, is not an object or has no string under "text" counts as no
    // result. An empty string there is a success with empty text.
    auto parsed = parse_json(json);
    if (!parsed.ok() || !parsed->is_object())
        return Error(k_no_result);
    auto text = parsed->find("text");
    if (text == parsed->end() || !text->is_string())
        return Error(k_no_result);
    return text->get<std::string>();
}

} // namespace zuvo::stt
