// Our declarations of the sherpa-onnx 2.0.3 C API (the package ships no header); layout checked below and by stt_abi_test.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// Opaque handles.
struct SherpaOnnxOnlineRecognizer;
// Distinct incomplete types let the compiler reject a streaming handle passed to an offline
// function, and the reverse.
struct SherpaOnnxOnlineStream;
struct SherpaOnnxOfflineRecognizer;
struct SherpaOnnxOfflineStream;

// Two 4-byte members make 8 bytes, which is why model_config starts at offset 8 in both recogniser
// configurations.
struct SherpaOnnxFeatureConfig {
    int32_t sample_rate;
    int32_t feature_dim;
};

// --- Streaming recogniser --------------------------------------------------------------

struct SherpaOnnxOnlineTransducerModelConfig {
    // Three pointers, 24 bytes: at offsets 8, 16 and 24 of the streaming configuration.
    const char* encoder;
    const char* decoder;
    const char* joiner;
};

// Left null by our configuration, but it must stay declared: its 16 bytes put the members after it
// in their places.
struct SherpaOnnxOnlineParaformerModelConfig {
    const char* encoder;
    const char* decoder;
};

// One pointer. The three model kinds that need only a single file share this type, as their layout
// is the same.
struct SherpaOnnxOnlineSingleModelConfig {
    const char* model;
};

// The order of members is the binary interface, so none may be moved, added or removed on its own.
// Note that provider stands between num_threads and debug here, while the offline counterpart has
// debug directly after num_threads.
struct SherpaOnnxOnlineModelConfig {
    SherpaOnnxOnlineTransducerModelConfig transducer;
    SherpaOnnxOnlineParaformerModelConfig paraformer;
    SherpaOnnxOnlineSingleModelConfig zipformer2_ctc;
    const char* tokens;
    // Four bytes of padding follow: the member is at 64 in the full configuration, and the pointer
    // after it must be 8-aligned, so provider is at 72.
    int32_t num_threads;
    const char* provider;
    int32_t debug;
    const char* model_type;
    const char* modeling_unit;
    const char* bpe_vocab;
    const char* tokens_buf;
    // At 120 in the full configuration, with padding up to nemo_ctc at 128.
    int32_t tokens_buf_size;
    SherpaOnnxOnlineSingleModelConfig nemo_ctc;
    SherpaOnnxOnlineSingleModelConfig t_one_ctc;
};

// A pointer and an int take 12 bytes, rounded up to 16 for alignment. In the streaming
// configuration it spans 192 to 208, where rule_fsts begins.
struct SherpaOnnxOnlineCtcFstDecoderConfig {
    const char* graph;
    int32_t max_active;
};

// Used by both recogniser configurations, 24 bytes in each. It comes last in the streaming one but
// not in the offline one.
struct SherpaOnnxHomophoneReplacerConfig {
    const char* dict_dir;
    const char* lexicon;
    const char* rule_fsts;
};

// Passed to the library by pointer, so the library reads each member at its own compiled offset. A
// wrong layout would compile and then hand over the wrong values, which is what the assertions
// below prevent.
struct SherpaOnnxOnlineRecognizerConfig {
    SherpaOnnxFeatureConfig feat_config;
    SherpaOnnxOnlineModelConfig model_config;
    // Starts at 144: 8 bytes of feature settings plus 136 of model settings.
    const char* decoding_method;
    int32_t max_active_paths;
    int32_t enable_endpoint;
    float rule1_min_trailing_silence;
    float rule2_min_trailing_silence;
    // The last of five 4-byte members in a row, from 152 to 172. Padding brings hotwords_file to
    // 176.
    float rule3_min_utterance_length;
    const char* hotwords_file;
    // At 184, followed by padding because the next struct starts with a pointer, at 192.
    float hotwords_score;
    SherpaOnnxOnlineCtcFstDecoderConfig ctc_fst_decoder_config;
    const char* rule_fsts;
    const char* rule_fars;
    float blank_penalty;
    const char* hotwords_buf;
    // At 240, with 4 bytes of padding before hr at 248.
    int32_t hotwords_buf_size;
    SherpaOnnxHomophoneReplacerConfig hr;
};

// --- Offline recogniser ----------------------------------------------------------------

struct SherpaOnnxOfflineTransducerModelConfig {
    // The same shape as the streaming transducer struct, but a separate type for the offline side.
    const char* encoder;
    const char* decoder;
    const char* joiner;
};

// Used for three model kinds of the offline configuration; each takes 8 bytes.
struct SherpaOnnxOfflineSingleModelConfig {
    const char* model;
};

// Four pointers and three ints are 44 bytes, rounded up to 48 so that the next member is
// 8-aligned.
struct SherpaOnnxOfflineWhisperModelConfig {
    const char* encoder;
    const char* decoder;
    const char* language;
    const char* task;
    int32_t tail_paddings;
    int32_t enable_token_timestamps;
    int32_t enable_segment_timestamps;
};

// The model structs before tokens take 24 + 8 + 8 + 48 + 8 = 96 bytes. With the configuration's 8
// leading bytes, tokens lands at 104.
struct SherpaOnnxOfflineModelConfig {
    SherpaOnnxOfflineTransducerModelConfig transducer;
    SherpaOnnxOfflineSingleModelConfig paraformer;
    SherpaOnnxOfflineSingleModelConfig nemo_ctc;
    SherpaOnnxOfflineWhisperModelConfig whisper;
    SherpaOnnxOfflineSingleModelConfig tdnn;
    const char* tokens;
    int32_t num_threads;
    // Shares an 8-byte slot with num_threads, so no padding is needed before provider.
    int32_t debug;
    const char* provider;
    const char* model_type;
    const char* modeling_unit;
    const char* bpe_vocab;
    const char* telespeech_ctc;
    // The other model families (SenseVoice ... Cohere transcribe), embedded by value; we leave them zero.
    alignas(8) unsigned char other_families[352];
};

// 16 bytes including 4 of tail padding: it starts at 512 and decoding_method follows at 528.
struct SherpaOnnxOfflineLMConfig {
    const char* model;
    float scale;
};

// Same layout as the streaming struct of this purpose, kept as its own type.
struct SherpaOnnxOfflineCtcFstDecoderConfig {
    const char* graph;
    int32_t max_active;
};

// The tail differs from the streaming configuration: hr comes before ctc_fst_decoder_config, and
// there are no endpoint rules or hot word buffer.
struct SherpaOnnxOfflineRecognizerConfig {
    SherpaOnnxFeatureConfig feat_config;
    SherpaOnnxOfflineModelConfig model_config;
    SherpaOnnxOfflineLMConfig lm_config;
    const char* decoding_method;
    // At 536, with 4 bytes of padding before the pointer at 544.
    int32_t max_active_paths;
    const char* hotwords_file;
    float hotwords_score;
    const char* rule_fsts;
    const char* rule_fars;
    float blank_penalty;
    SherpaOnnxHomophoneReplacerConfig hr;
    SherpaOnnxOfflineCtcFstDecoderConfig ctc_fst_decoder_config;
};

// --- Functions ---------------------------------------------------------------------------
// Implemented in C++; any of them may throw, so every call site catches.

const char* SherpaOnnxGetVersionStr();
const char* SherpaOnnxGetGitSha1();
const char* SherpaOnnxGetGitDate();
const char* SherpaOnnxGetOnnxruntimeVersionStr();

// Returns null when the model cannot be created, so the result has to be checked before use.
const SherpaOnnxOnlineRecognizer* SherpaOnnxCreateOnlineRecognizer(const SherpaOnnxOnlineRecognizerConfig* config);
void SherpaOnnxDestroyOnlineRecognizer(const SherpaOnnxOnlineRecognizer* recognizer);
// A stream belongs to the recogniser that created it and is passed back together with it in the
// decoding calls.
const SherpaOnnxOnlineStream* SherpaOnnxCreateOnlineStream(const SherpaOnnxOnlineRecognizer* recognizer);
void SherpaOnnxDestroyOnlineStream(const SherpaOnnxOnlineStream* stream);
// n counts samples, not bytes. The samples are mono floats, nominally between -1 and 1.
void SherpaOnnxOnlineStreamAcceptWaveform(const SherpaOnnxOnlineStream* stream, int32_t sample_rate,
                                          const float* samples, int32_t n);
// Non-zero when enough audio has arrived for another decoding step; ask before each
// SherpaOnnxDecodeOnlineStream.
int32_t SherpaOnnxIsOnlineStreamReady(const SherpaOnnxOnlineRecognizer* recognizer, const SherpaOnnxOnlineStream* stream);
void SherpaOnnxDecodeOnlineStream(const SherpaOnnxOnlineRecognizer* recognizer, const SherpaOnnxOnlineStream* stream);
// The string belongs to the caller, who copies what is needed and returns it through
// SherpaOnnxDestroyOnlineStreamResultJson, not free or delete.
const char* SherpaOnnxGetOnlineStreamResultAsJson(const SherpaOnnxOnlineRecognizer* recognizer,
                                                  const SherpaOnnxOnlineStream* stream);
void SherpaOnnxDestroyOnlineStreamResultJson(const char* json);
// Clears the recognised text so far; the same stream can then take the next segment.
void SherpaOnnxOnlineStreamReset(const SherpaOnnxOnlineRecognizer* recognizer, const SherpaOnnxOnlineStream* stream);
// Tells the stream that no more audio is coming, so the remaining frames can be decoded.
void SherpaOnnxOnlineStreamInputFinished(const SherpaOnnxOnlineStream* stream);
// Reports endpoints only when the recogniser was created with enable_endpoint set.
int32_t SherpaOnnxOnlineStreamIsEndpoint(const SherpaOnnxOnlineRecognizer* recognizer, const SherpaOnnxOnlineStream* stream);

const SherpaOnnxOfflineRecognizer* SherpaOnnxCreateOfflineRecognizer(const SherpaOnnxOfflineRecognizerConfig* config);
void SherpaOnnxDestroyOfflineRecognizer(const SherpaOnnxOfflineRecognizer* recognizer);
const SherpaOnnxOfflineStream* SherpaOnnxCreateOfflineStream(const SherpaOnnxOfflineRecognizer* recognizer);
void SherpaOnnxDestroyOfflineStream(const SherpaOnnxOfflineStream* stream);
// The offline side takes the whole recording first and decodes it in one call, so it has no
// readiness or endpoint functions.
void SherpaOnnxAcceptWaveformOffline(const SherpaOnnxOfflineStream* stream, int32_t sample_rate,
                                     const float* samples, int32_t n);
void SherpaOnnxDecodeOfflineStream(const SherpaOnnxOfflineRecognizer* recognizer, const SherpaOnnxOfflineStream* stream);
// Needs only the stream, unlike the streaming counterpart; the string has its own matching destroy
// function.
const char* SherpaOnnxGetOfflineStreamResultAsJson(const SherpaOnnxOfflineStream* stream);
void SherpaOnnxDestroyOfflineStreamResultJson(const char* json);

} // extern "C"

// --- Layout of 2.0.3 (x86-64, LP64), measured on the library ----------------------------

#define ZUVO_SHERPA_AT(type, field, offset) static_assert(offsetof(type, field) == (offset), #type "." #field)

// The sizes catch what offsets cannot, such as a member missing at the very end. Here 248 for hr
// plus its 24 bytes gives 272.
static_assert(sizeof(SherpaOnnxOnlineRecognizerConfig) == 272);
static_assert(sizeof(SherpaOnnxOnlineModelConfig) == 136);
// The last struct starts at 608 and takes 16 bytes, giving 624.
static_assert(sizeof(SherpaOnnxOfflineRecognizerConfig) == 624);
// other_families starts 152 bytes into this struct, and 152 + 352 = 504.
static_assert(sizeof(SherpaOnnxOfflineModelConfig) == 504);
static_assert(sizeof(SherpaOnnxOfflineWhisperModelConfig) == 48);

// Offsets are counted from the start of the whole configuration, nested members included. One
// member inserted or resized shifts those after it, so the first failing line points near the
// mistake.
ZUVO_SHERPA_AT(SherpaOnnxOnlineRecognizerConfig, feat_config.sample_rate, 0);
ZUVO_SHERPA_AT(SherpaOnnxOnlineRecognizerConfig, feat_config.feature_dim, 4);
ZUVO_SHERPA_AT(SherpaOnnxOnlineRecognizerConfig, model_config.transducer.encoder, 8);
ZUVO_SHERPA_AT(SherpaOnnxOnlineRecognizerConfig, model_config.transducer.decoder, 16);
ZUVO_SHERPA_AT(SherpaOnnxOnlineRecognizerConfig, model_config.transducer.joiner, 24);
ZUVO_SHERPA_AT(SherpaOnnxOnlineRecognizerConfig, model_config.paraformer.encoder, 32);
ZUVO_SHERPA_AT(SherpaOnnxOnlineRecognizerConfig, model_config.paraformer.decoder, 40);
ZUVO_SHERPA_AT(SherpaOnnxOnlineRecognizerConfig, model_config.zipformer2_ctc.model, 48);
ZUVO_SHERPA_AT(SherpaOnnxOnlineRecognizerConfig, model_config.tokens, 56);
ZUVO_SHERPA_AT(SherpaOnnxOnlineRecognizerConfig, model_config.num_threads, 64);
ZUVO_SHERPA_AT(SherpaOnnxOnlineRecognizerConfig, model_config.provider, 72);
ZUVO_SHERPA_AT(SherpaOnnxOnlineRecognizerConfig, model_config.debug, 80);
ZUVO_SHERPA_AT(SherpaOnnxOnlineRecognizerConfig, model_config.model_type, 88);
ZUVO_SHERPA_AT(SherpaOnnxOnlineRecognizerConfig, model_config.modeling_unit, 96);
ZUVO_SHERPA_AT(SherpaOnnxOnlineRecognizerConfig, model_config.bpe_vocab, 104);
ZUVO_SHERPA_AT(SherpaOnnxOnlineRecognizerConfig, model_config.tokens_buf, 112);
ZUVO_SHERPA_AT(SherpaOnnxOnlineRecognizerConfig, model_config.tokens_buf_size, 120);
ZUVO_SHERPA_AT(SherpaOnnxOnlineRecognizerConfig, model_config.nemo_ctc.model, 128);
// The last member of the 136-byte model struct: 8 + 128 = 136.
ZUVO_SHERPA_AT(SherpaOnnxOnlineRecognizerConfig, model_config.t_one_ctc.model, 136);
ZUVO_SHERPA_AT(SherpaOnnxOnlineRecognizerConfig, decoding_method, 144);
ZUVO_SHERPA_AT(SherpaOnnxOnlineRecognizerConfig, max_active_paths, 152);
ZUVO_SHERPA_AT(SherpaOnnxOnlineRecognizerConfig, enable_endpoint, 156);
ZUVO_SHERPA_AT(SherpaOnnxOnlineRecognizerConfig, rule1_min_trailing_silence, 160);
ZUVO_SHERPA_AT(SherpaOnnxOnlineRecognizerConfig, rule2_min_trailing_silence, 164);
ZUVO_SHERPA_AT(SherpaOnnxOnlineRecognizerConfig, rule3_min_utterance_length, 168);
ZUVO_SHERPA_AT(SherpaOnnxOnlineRecognizerConfig, hotwords_file, 176);
ZUVO_SHERPA_AT(SherpaOnnxOnlineRecognizerConfig, hotwords_score, 184);
ZUVO_SHERPA_AT(SherpaOnnxOnlineRecognizerConfig, ctc_fst_decoder_config.graph, 192);
ZUVO_SHERPA_AT(SherpaOnnxOnlineRecognizerConfig, ctc_fst_decoder_config.max_active, 200);
ZUVO_SHERPA_AT(SherpaOnnxOnlineRecognizerConfig, rule_fsts, 208);
ZUVO_SHERPA_AT(SherpaOnnxOnlineRecognizerConfig, rule_fars, 216);
ZUVO_SHERPA_AT(SherpaOnnxOnlineRecognizerConfig, blank_penalty, 224);
ZUVO_SHERPA_AT(SherpaOnnxOnlineRecognizerConfig, hotwords_buf, 232);
ZUVO_SHERPA_AT(SherpaOnnxOnlineRecognizerConfig, hotwords_buf_size, 240);
ZUVO_SHERPA_AT(SherpaOnnxOnlineRecognizerConfig, hr.dict_dir, 248);
ZUVO_SHERPA_AT(SherpaOnnxOnlineRecognizerConfig, hr.lexicon, 256);
ZUVO_SHERPA_AT(SherpaOnnxOnlineRecognizerConfig, hr.rule_fsts, 264);

ZUVO_SHERPA_AT(SherpaOnnxOfflineRecognizerConfig, feat_config.sample_rate, 0);
ZUVO_SHERPA_AT(SherpaOnnxOfflineRecognizerConfig, feat_config.feature_dim, 4);
ZUVO_SHERPA_AT(SherpaOnnxOfflineRecognizerConfig, model_config.transducer.encoder, 8);
ZUVO_SHERPA_AT(SherpaOnnxOfflineRecognizerConfig, model_config.transducer.decoder, 16);
ZUVO_SHERPA_AT(SherpaOnnxOfflineRecognizerConfig, model_config.transducer.joiner, 24);
ZUVO_SHERPA_AT(SherpaOnnxOfflineRecognizerConfig, model_config.paraformer.model, 32);
ZUVO_SHERPA_AT(SherpaOnnxOfflineRecognizerConfig, model_config.nemo_ctc.model, 40);
ZUVO_SHERPA_AT(SherpaOnnxOfflineRecognizerConfig, model_config.whisper.encoder, 48);
ZUVO_SHERPA_AT(SherpaOnnxOfflineRecognizerConfig, model_config.whisper.decoder, 56);
ZUVO_SHERPA_AT(SherpaOnnxOfflineRecognizerConfig, model_config.whisper.language, 64);
ZUVO_SHERPA_AT(SherpaOnnxOfflineRecognizerConfig, model_config.whisper.task, 72);
ZUVO_SHERPA_AT(SherpaOnnxOfflineRecognizerConfig, model_config.whisper.tail_paddings, 80);
ZUVO_SHERPA_AT(SherpaOnnxOfflineRecognizerConfig, model_config.whisper.enable_token_timestamps, 84);
ZUVO_SHERPA_AT(SherpaOnnxOfflineRecognizerConfig, model_config.whisper.enable_segment_timestamps, 88);
// The Whisper ints end at 92; padding moves this pointer to 96.
ZUVO_SHERPA_AT(SherpaOnnxOfflineRecognizerConfig, model_config.tdnn.model, 96);
ZUVO_SHERPA_AT(SherpaOnnxOfflineRecognizerConfig, model_config.tokens, 104);
ZUVO_SHERPA_AT(SherpaOnnxOfflineRecognizerConfig, model_config.num_threads, 112);
ZUVO_SHERPA_AT(SherpaOnnxOfflineRecognizerConfig, model_config.debug, 116);
ZUVO_SHERPA_AT(SherpaOnnxOfflineRecognizerConfig, model_config.provider, 120);
ZUVO_SHERPA_AT(SherpaOnnxOfflineRecognizerConfig, model_config.model_type, 128);
ZUVO_SHERPA_AT(SherpaOnnxOfflineRecognizerConfig, model_config.modeling_unit, 136);
ZUVO_SHERPA_AT(SherpaOnnxOfflineRecognizerConfig, model_config.bpe_vocab, 144);
ZUVO_SHERPA_AT(SherpaOnnxOfflineRecognizerConfig, model_config.telespeech_ctc, 152);
ZUVO_SHERPA_AT(SherpaOnnxOfflineRecognizerConfig, model_config.other_families, 160);
// Holds only while other_families has its exact size: 160 + 352 = 512.
ZUVO_SHERPA_AT(SherpaOnnxOfflineRecognizerConfig, lm_config.model, 512);
ZUVO_SHERPA_AT(SherpaOnnxOfflineRecognizerConfig, lm_config.scale, 520);
ZUVO_SHERPA_AT(SherpaOnnxOfflineRecognizerConfig, decoding_method, 528);
ZUVO_SHERPA_AT(SherpaOnnxOfflineRecognizerConfig, max_active_paths, 536);
ZUVO_SHERPA_AT(SherpaOnnxOfflineRecognizerConfig, hotwords_file, 544);
ZUVO_SHERPA_AT(SherpaOnnxOfflineRecognizerConfig, hotwords_score, 552);
ZUVO_SHERPA_AT(SherpaOnnxOfflineRecognizerConfig, rule_fsts, 560);
ZUVO_SHERPA_AT(SherpaOnnxOfflineRecognizerConfig, rule_fars, 568);
ZUVO_SHERPA_AT(SherpaOnnxOfflineRecognizerConfig, blank_penalty, 576);
ZUVO_SHERPA_AT(SherpaOnnxOfflineRecognizerConfig, hr.dict_dir, 584);
ZUVO_SHERPA_AT(SherpaOnnxOfflineRecognizerConfig, hr.lexicon, 592);
ZUVO_SHERPA_AT(SherpaOnnxOfflineRecognizerConfig, hr.rule_fsts, 600);
ZUVO_SHERPA_AT(SherpaOnnxOfflineRecognizerConfig, ctc_fst_decoder_config.graph, 608);
ZUVO_SHERPA_AT(SherpaOnnxOfflineRecognizerConfig, ctc_fst_decoder_config.max_active, 616);

#undef ZUVO_SHERPA_AT

namespace zuvo::stt {

// Tied to the declarations and offsets above: moving to another library release means measuring
// them again and changing both constants together.
inline constexpr const char* k_sherpa_version = "2.0.3";
// Compared character for character with what the library reports, so it must keep the same
// abbreviated length.
inline constexpr const char* k_sherpa_git_sha = "38016c6e";

} // namespace zuvo::stt
