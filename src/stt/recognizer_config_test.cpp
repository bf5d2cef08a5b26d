// The values both recognisers are created with, read back from the configurations the loaders use.
#include "stt/recognizer_config.h"

#include <gtest/gtest.h>

#include <string_view>

using namespace zuvo::stt;

namespace {

// Building a string_view from a null pointer is undefined, so a missing value becomes "(null)" and
// fails the comparison with a readable message instead of crashing the test.
std::string_view text(const char* s) { return s ? s : "(null)"; }

} // namespace

// Covers the values set explicitly and a sample of the members that must have stayed zero.
TEST(RecognizerConfig, streaming)
{
    StreamModelFiles files {"/m/encoder.onnx", "/m/decoder.onnx", "/m/joiner.onnx", "/m/tokens.txt"};
    auto c = stream_recognizer_config(files);
    EXPECT_EQ(c.feat_config.sample_rate, 16000);
    EXPECT_EQ(c.feat_config.feature_dim, 80);
    // Both sides are const char*, so this compares addresses, not characters. It proves that the
    // configuration points into the caller's strings and holds no copies.
    EXPECT_EQ(c.model_config.transducer.encoder, files.encoder.c_str());
    EXPECT_EQ(c.model_config.transducer.decoder, files.decoder.c_str());
    EXPECT_EQ(c.model_config.transducer.joiner, files.joiner.c_str());
    EXPECT_EQ(c.model_config.tokens, files.tokens.c_str());
    EXPECT_EQ(c.model_config.num_threads, 2);
    // Compared by content through text(), because equal literals in two source files need not
    // share an address.
    EXPECT_EQ(text(c.model_config.provider), "cpu");
    EXPECT_EQ(c.model_config.debug, 0);
    EXPECT_EQ(text(c.decoding_method), "greedy_search");
    EXPECT_EQ(c.max_active_paths, 4);
    EXPECT_EQ(c.enable_endpoint, 1);
    // Float comparison with a small tolerance; the f suffix keeps both sides in single precision.
    EXPECT_FLOAT_EQ(c.rule1_min_trailing_silence, 2.4f);
    EXPECT_FLOAT_EQ(c.rule2_min_trailing_silence, 1.2f);
    EXPECT_FLOAT_EQ(c.rule3_min_utterance_length, 20.0f);
    // No hot words, no rule files, no other model kind.
    EXPECT_EQ(c.hotwords_file, nullptr);
    // These null checks rest on the zero fill in blank_config, since no line of
    // stream_recognizer_config sets the members.
    EXPECT_EQ(c.hotwords_buf, nullptr);
    EXPECT_EQ(c.rule_fsts, nullptr);
    EXPECT_EQ(c.model_config.paraformer.encoder, nullptr);
}

TEST(RecognizerConfig, whisper)
{
    WhisperModelFiles files {"/w/tiny.en-encoder.onnx", "/w/tiny.en-decoder.onnx", "/w/tiny.en-tokens.txt"};
    auto c = whisper_recognizer_config(files);
    EXPECT_EQ(c.feat_config.sample_rate, 16000);
    EXPECT_EQ(c.feat_config.feature_dim, 80);
    // Address comparison again, as in the streaming test: the file names are borrowed.
    EXPECT_EQ(c.model_config.whisper.encoder, files.encoder.c_str());
    EXPECT_EQ(c.model_config.whisper.decoder, files.decoder.c_str());
    EXPECT_EQ(c.model_config.tokens, files.tokens.c_str());
    EXPECT_EQ(c.model_config.num_threads, 4);
    EXPECT_EQ(text(c.model_config.provider), "cpu");
    EXPECT_EQ(text(c.model_config.whisper.language), "en");
    EXPECT_EQ(text(c.model_config.whisper.task), "transcribe");
    // Would read 0 if the assignment were lost, so this tells the set value from the zero fill.
    EXPECT_EQ(c.model_config.whisper.tail_paddings, -1);
    EXPECT_EQ(c.model_config.whisper.enable_token_timestamps, 0);
    EXPECT_EQ(c.model_config.whisper.enable_segment_timestamps, 0);
    EXPECT_EQ(text(c.decoding_method), "greedy_search");
    EXPECT_EQ(c.max_active_paths, 4);
    EXPECT_EQ(c.hotwords_file, nullptr);
}
