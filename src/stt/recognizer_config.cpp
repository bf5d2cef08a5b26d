// Both recognisers' configurations: every member not set here stays zero.
#include "stt/recognizer_config.h"

#include <cstring>

namespace zuvo::stt {

namespace {

// All zero, reading 16 kHz audio into 80 features.
template<typename Config>
Config blank_config()
{
    Config config;
    // Clears the padding along with the members and leaves the pointers null. This is valid only
    // for plain C structs such as the two library configurations.
    std::memset(&config, 0, sizeof config);
    config.feat_config.sample_rate = 16000;
    config.feat_config.feature_dim = 80;
    return config;
}

} // namespace

// The strings must also stay unmodified and unmoved while the configuration is in use, since
// either can invalidate a c_str() pointer.
SherpaOnnxOnlineRecognizerConfig stream_recognizer_config(const StreamModelFiles& files)
{
    auto config = blank_config<SherpaOnnxOnlineRecognizerConfig>();
    config.model_config.transducer.encoder = files.encoder.c_str();
    config.model_config.transducer.decoder = files.decoder.c_str();
    config.model_config.transducer.joiner = files.joiner.c_str();
    config.model_config.tokens = files.tokens.c_str();
    config.model_config.num_threads = 2;
    config.model_config.provider = "cpu";
    config.model_config.debug = 0;
    config.decoding_method = "greedy_search";
    // Greedy search does not use this; it matters only to beam search.
    config.max_active_paths = 4;
    // Without endpoints, is_endpoint would not report a segment's end and the only final would
    // come from the flush.
    config.enable_endpoint = 1;
    // Seconds of silence that end a segment even if nothing has been recognised yet.
    config.rule1_min_trailing_silence = 2.4f;
    // The shorter wait, in seconds, that applies once some text has been decoded.
    config.rule2_min_trailing_silence = 1.2f;
    // Ends a segment at 20 seconds of length, even when the speaker does not pause.
    config.rule3_min_utterance_length = 20.0f;
    config.hotwords_score = 0.0f;
    config.ctc_fst_decoder_config.max_active = 4;
    config.blank_penalty = 0.0f;
    return config;
}

SherpaOnnxOfflineRecognizerConfig whisper_recognizer_config(const WhisperModelFiles& files)
{
    auto config = blank_config<SherpaOnnxOfflineRecognizerConfig>();
    config.model_config.whisper.encoder = files.encoder.c_str();
    config.model_config.whisper.decoder = files.decoder.c_str();
    config.model_config.whisper.language = "en";
    config.model_config.whisper.task = "transcribe";
    // A negative value leaves the amount of padding to the library.
    config.model_config.whisper.tail_paddings = -1;
    config.model_config.whisper.enable_token_timestamps = 0;
    config.model_config.whisper.enable_segment_timestamps = 0;
    config.model_config.tokens = files.tokens.c_str();
    config.model_config.num_threads = 4;
    config.model_config.debug = 0;
    config.model_config.provider = "cpu";
    config.decoding_method = "greedy_search";
    config.max_active_paths = 4;
    return config;
}

} // namespace zuvo::stt
