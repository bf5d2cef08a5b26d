// Streaming recogniser loading and guarded stream calls.
#include "stt/stream_recognizer.h"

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

constexpr const char* k_log_target = "app_lib::stt::stream";

// Runs a library call and turns any exception into the fallback. The fallback's type is taken from
// the call's own result, so a plain nullptr converts to the right handle type.
template<typename Fn>
auto guarded(Fn fn, decltype(fn()) fallback) -> decltype(fn())
{
    try {
        return fn();
    } catch (...) {
        return fallback;
    }
}

// The same for calls without a result. Failures leave no trace here, so callers notice them only
// through missing text.
template<typename Fn>
void guarded_void(Fn fn)
{
    try {
        fn();
    } catch (...) {
    }
}

} // namespace

// The object owns the handle. Streams made from it must be destroyed before the last reference
// goes, which StreamDecoder::close takes care of.
StreamRecognizer::~StreamRecognizer()
{
    guarded_void([this] { SherpaOnnxDestroyOnlineRecognizer(m_handle); });
}

const SherpaOnnxOnlineStream* StreamRecognizer::create_stream() const
{
    return guarded([this] { return SherpaOnnxCreateOnlineStream(m_handle); }, nullptr);
}

void StreamRecognizer::destroy_stream(const SherpaOnnxOnlineStream* stream) const
{
    // Null is accepted, so a run whose stream was never created can be closed the same way.
    if (stream)
        guarded_void([stream] { SherpaOnnxDestroyOnlineStream(stream); });
}

void StreamRecognizer::accept(const SherpaOnnxOnlineStream* stream, std::span<const float> samples) const
{
    guarded_void([&] {
        // The rate is fixed, so callers must deliver 16 kHz audio, the same rate as in the
        // recogniser's feature settings.
        SherpaOnnxOnlineStreamAcceptWaveform(stream, 16000, samples.data(), static_cast<int32_t>(samples.size()));
    });
}

void StreamRecognizer::decode_ready(const SherpaOnnxOnlineStream* stream) const
{
    guarded_void([&] {
        // One chunk may allow no step or several, so decoding goes on until the stream wants more
        // audio. An exception ends the loop.
        while (SherpaOnnxIsOnlineStreamReady(m_handle, stream))
            SherpaOnnxDecodeOnlineStream(m_handle, stream);
    });
}

std::string StreamRecognizer::text(const SherpaOnnxOnlineStream* stream) const
{
    std::string json;
    guarded_void([&] {
        const char* result = SherpaOnnxGetOnlineStreamResultAsJson(m_handle, stream);
        if (!result)
            return;
        // Copied before the library's string is destroyed in the next line.
        json = result;
        SherpaOnnxDestroyOnlineStreamResultJson(result);
    });
    if (json.empty())
        return {};
    auto parsed = parse_json(unicode::make_valid(json));
    // Unreadable JSON or a missing "text" gives an empty string, which decode_chunk treats as
    // nothing heard.
    if (!parsed.ok() || !parsed->is_object())
        return {};
    auto it = parsed->find("text");
    if (it == parsed->end() || !it->is_string())
        return {};
    return it->get<std::string>();
}

bool StreamRecognizer::is_endpoint(const SherpaOnnxOnlineStream* stream) const
{
    // A failed query counts as no endpoint, so the segment simply continues.
    return guarded([&] { return SherpaOnnxOnlineStreamIsEndpoint(m_handle, stream) != 0; }, false);
}

void StreamRecognizer::reset(const SherpaOnnxOnlineStream* stream) const
{
    guarded_void([&] { SherpaOnnxOnlineStreamReset(m_handle, stream); });
}

void StreamRecognizer::input_finished(const SherpaOnnxOnlineStream* stream) const
{
    guarded_void([&] { SherpaOnnxOnlineStreamInputFinished(stream); });
}

// Looks for the files first, so that a missing one is named in the error, and creates the
// recogniser last.
Result<std::shared_ptr<StreamRecognizer>> load_stream_recognizer(const std::filesystem::path& folder)
{
    auto started = std::chrono::steady_clock::now();
    auto files = list_model_files(folder);
    auto encoder = pick_model_file(files, "encoder", true);
    if (!encoder)
        return Error("model has no encoder .onnx file");
    auto decoder = pick_model_file(files, "decoder", false);
    if (!decoder)
        return Error("model has no decoder .onnx file");
    auto joiner = pick_model_file(files, "joiner", true);
    if (!joiner)
        return Error("model has no joiner .onnx file");
    auto tokens = find_file_named(files, "tokens.txt", false);
    if (!tokens)
        return Error("model has no tokens.txt");
    // Must come before the configuration is handed over: a different library build could read the
    // struct at other offsets.
    ZUVO_TRY(check_library());

    // A named local, because config only points into these strings and they have to live through
    // the create call.
    StreamModelFiles names {path_text(*encoder), path_text(*decoder), path_text(*joiner), path_text(*tokens)};
    auto config = stream_recognizer_config(names);

    // Null stands for both a refusal by the library and an exception, so the error below covers
    // the two cases.
    const SherpaOnnxOnlineRecognizer* handle = guarded([&] { return SherpaOnnxCreateOnlineRecognizer(&config); },
                                                        nullptr);
    if (!handle)
        return Error("the speech model could not be loaded (corrupt or incompatible files)");
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    log::info(k_log_target, "speech model loaded in {} ms", ms.count());
    return std::make_shared<StreamRecognizer>(handle);
}

} // namespace zuvo::stt
