// Our declarations of the library's config records against the library itself: every field we set
// gets a distinct value, and the library's own printout (debug on) must show each under its name.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "stt/sherpa_api.h"

namespace {

// What fd 2 received while `fn` ran.
template<typename Fn>
std::string capture_stderr(Fn fn)
{
    // mkstemp writes the final name into this array, so it cannot be a pointer to a literal.
    char name[] = "/tmp/zuvo-abi-XXXXXX";
    int file = mkstemp(name);
    // Text buffered before the switch belongs to the real standard error and would otherwise end
    // up in the file.
    std::fflush(stderr);
    std::cerr.flush();
    // Keeps the real standard error reachable. The switch is made on the descriptor, so it catches
    // the library's output whether it goes through stdio, iostream or a direct write.
    int saved = dup(2);
    dup2(file, 2);
    fn();
    // Flushed once more before switching back, or the last buffered text would go to the terminal
    // and be missing from the result.
    std::fflush(stderr);
    std::cerr.flush();
    dup2(saved, 2);
    close(saved);
    close(file);
    // Opened anew by name, so reading starts at the beginning whatever position the writes left
    // behind.
    std::ifstream in(name);
    std::stringstream text;
    text << in.rdbuf();
    unlink(name);
    return text.str();
}

// The config followed by values that must never be read.
template<typename Config>
struct Guarded {
    Config config;
    // Follows the config in memory directly. If the library's record were longer than ours, it
    // would read these pointers as its extra fields and print their text. They point to real
    // strings, so such a read shows up as a failed check instead of following a wild pointer.
    const char* canary[8];
    Guarded()
    {
        // Fields a test leaves alone are null or zero, which the library prints as empty, so no
        // stray memory can look like a value.
        std::memset(&config, 0, sizeof config);
        for (auto& c : canary)
            c = "/zx/beyond-the-record";
    }
};

// Looks for each fragment anywhere in the printout, so the order of the list does not matter. An
// empty printout stops the check at once rather than reporting every fragment as missing.
void expect_all(const std::string& printed, const std::vector<std::string>& fragments)
{
    ASSERT_FALSE(printed.empty());
    for (const auto& fragment : fragments)
        EXPECT_NE(printed.find(fragment), std::string::npos) << "missing: " << fragment << "\nprinted:\n" << printed;
    EXPECT_EQ(printed.find("beyond-the-record"), std::string::npos) << printed;
}

} // namespace

// Record layouts can change between builds of the library, so the declarations are tied to one
// version and one commit. If this test fails, the layouts need checking against the new build.
TEST(SherpaAbi, library_identity_is_the_measured_one)
{
    EXPECT_STREQ(SherpaOnnxGetVersionStr(), zuvo::stt::k_sherpa_version);
    EXPECT_STREQ(SherpaOnnxGetGitSha1(), zuvo::stt::k_sherpa_git_sha);
}

TEST(SherpaAbi, online_config_fields_land_where_the_library_reads_them)
{
    Guarded<SherpaOnnxOnlineRecognizerConfig> g;
    auto& c = g.config;
    // One off the usual 16000, as 81 is off the usual 80, so a default value cannot pass for ours.
    c.feat_config.sample_rate = 16001;
    c.feat_config.feature_dim = 81;
    // Filled by position, and the printout names each part: were encoder and decoder swapped in
    // our declaration, the paths would appear under each other's name.
    c.model_config.transducer = {"/zx/t-enc", "/zx/t-dec", "/zx/t-join"};
    c.model_config.paraformer = {"/zx/p-enc", "/zx/p-dec"};
    c.model_config.zipformer2_ctc.model = "/zx/z2";
    c.model_config.tokens = "/zx/tokens";
    c.model_config.num_threads = 3;
    c.model_config.provider = "zx-provider";
    c.model_config.debug = 1;
    c.model_config.model_type = "zx-type";
    c.model_config.modeling_unit = "zx-unit";
    c.model_config.bpe_vocab = "/zx/bpe";
    c.model_config.nemo_ctc.model = "/zx/nemo";
    c.model_config.t_one_ctc.model = "/zx/tone";
    c.decoding_method = "zx-method";
    c.max_active_paths = 5;
    c.enable_endpoint = 1;
    // The fractions used here, such as 2.25, 1.125 and 0.625, are exact in binary, so they are
    // printed just as written.
    c.rule1_min_trailing_silence = 2.25f;
    c.rule2_min_trailing_silence = 1.125f;
    c.rule3_min_utterance_length = 19.5f;
    c.hotwords_file = "/zx/hotwords";
    c.hotwords_score = 1.75f;
    c.ctc_fst_decoder_config = {"/zx/graph", 3333};
    c.rule_fsts = "/zx/rule-fsts";
    c.rule_fars = "/zx/rule-fars";
    c.blank_penalty = 0.625f;
    c.hr.lexicon = "/zx/hr-lexicon";
    c.hr.rule_fsts = "/zx/hr-fsts";

    const SherpaOnnxOnlineRecognizer* made = nullptr;
    auto printed = capture_stderr([&] { made = SherpaOnnxCreateOnlineRecognizer(&c); });
    // None of the model paths exist, so no recognizer can be made. The config is printed before
    // that failure, and there is nothing to destroy afterwards.
    EXPECT_EQ(made, nullptr);
    // The fragments for rule1 and rule2 break off after the silence, the one field set for each;
    // rule3 is recognised by its utterance length.
    expect_all(printed, {
        "sampling_rate=16001", "feature_dim=81",
        R"(OnlineTransducerModelConfig(encoder="/zx/t-enc", decoder="/zx/t-dec", joiner="/zx/t-join"))",
        R"(OnlineParaformerModelConfig(encoder="/zx/p-enc", decoder="/zx/p-dec"))",
        R"(OnlineZipformer2CtcModelConfig(model="/zx/z2"))", R"(OnlineNeMoCtcModelConfig(model="/zx/nemo"))",
        R"(OnlineToneCtcModelConfig(model="/zx/tone"))", R"(provider="zx-provider")",
        R"(tokens="/zx/tokens", num_threads=3)", "debug=True",
        R"(model_type="zx-type", modeling_unit="zx-unit", bpe_vocab="/zx/bpe")",
        "rule1=EndpointRule(must_contain_nonsilence=False, min_trailing_silence=2.25",
        "rule2=EndpointRule(must_contain_nonsilence=True, min_trailing_silence=1.125",
        "min_utterance_length=19.5)", R"(OnlineCtcFstDecoderConfig(graph="/zx/graph", max_active=3333))",
        "enable_endpoint=True, max_active_paths=5, hotwords_score=1.75", R"(hotwords_file="/zx/hotwords")",
        R"(decoding_method="zx-method", blank_penalty=0.625)",
        R"(rule_fsts="/zx/rule-fsts", rule_fars="/zx/rule-fars")",
        R"(HomophoneReplacerConfig(lexicon="/zx/hr-lexicon", rule_fsts="/zx/hr-fsts"))",
    });
}

TEST(SherpaAbi, offline_config_fields_land_where_the_library_reads_them)
{
    Guarded<SherpaOnnxOfflineRecognizerConfig> g;
    auto& c = g.config;
    c.feat_config.sample_rate = 16002;
    c.feat_config.feature_dim = 82;
    c.model_config.transducer = {"/zx/t-enc", "/zx/t-dec", "/zx/t-join"};
    c.model_config.paraformer.model = "/zx/para";
    c.model_config.nemo_ctc.model = "/zx/nemo";
    // Seven values by position: two paths, language, task, tail paddings, then the flags for token
    // and segment timestamps, which must be printed as True.
    c.model_config.whisper = {"/zx/w-enc", "/zx/w-dec", "zx-lang", "zx-task", 777, 1, 1};
    c.model_config.tdnn.model = "/zx/tdnn";
    c.model_config.tokens = "/zx/tokens";
    c.model_config.num_threads = 6;
    c.model_config.debug = 1;
    c.model_config.provider = "zx-provider";
    c.model_config.model_type = "zx-type";
    c.model_config.modeling_unit = "zx-unit";
    c.model_config.bpe_vocab = "/zx/bpe";
    c.model_config.telespeech_ctc = "/zx/tele";
    c.lm_config = {"/zx/lm", 0.375f};
    c.decoding_method = "zx-method";
    c.max_active_paths = 7;
    c.hotwords_file = "/zx/hotwords";
    c.hotwords_score = 2.5f;
    c.rule_fsts = "/zx/rule-fsts";
    c.rule_fars = "/zx/rule-fars";
    c.blank_penalty = 0.875f;
    c.hr.lexicon = "/zx/hr-lexicon";
    c.hr.rule_fsts = "/zx/hr-fsts";
    c.ctc_fst_decoder_config = {"/zx/graph", 4444};

    const SherpaOnnxOfflineRecognizer* made = nullptr;
    auto printed = capture_stderr([&] { made = SherpaOnnxCreateOfflineRecognizer(&c); });
    // As with the online config, the paths lead nowhere and only the printout matters.
    EXPECT_EQ(made, nullptr);
    // Long fragments pin several neighbouring fields at once. The empty families at the end matter
    // as much as the filled ones: a shifted offset could put one of our strings into a model that
    // was never set.
    expect_all(printed, {
        "sampling_rate=16002", "feature_dim=82",
        R"(OfflineTransducerModelConfig(encoder_filename="/zx/t-enc", decoder_filename="/zx/t-dec", joiner_filename="/zx/t-join"))",
        R"(OfflineParaformerModelConfig(model="/zx/para"))", R"(OfflineNemoEncDecCtcModelConfig(model="/zx/nemo"))",
        R"(OfflineWhisperModelConfig(encoder="/zx/w-enc", decoder="/zx/w-dec", language="zx-lang", task="zx-task", tail_paddings=777, enable_token_timestamps=True, enable_segment_timestamps=True)",
        R"(OfflineTdnnModelConfig(model="/zx/tdnn"))",
        R"(telespeech_ctc="/zx/tele", tokens="/zx/tokens", num_threads=6, debug=True, provider="zx-provider", model_type="zx-type", modeling_unit="zx-unit", bpe_vocab="/zx/bpe")",
        R"(OfflineLMConfig(model="/zx/lm", scale=0.375)",
        R"(OfflineCtcFstDecoderConfig(graph="/zx/graph", max_active=4444))",
        R"(decoding_method="zx-method", max_active_paths=7, hotwords_file="/zx/hotwords", hotwords_score=2.5, blank_penalty=0.875, rule_fsts="/zx/rule-fsts", rule_fars="/zx/rule-fars")",
        R"(HomophoneReplacerConfig(lexicon="/zx/hr-lexicon", rule_fsts="/zx/hr-fsts"))",
        // The other model families stay empty.
        R"(OfflineSenseVoiceModelConfig(model="")", R"(OfflineQwen3ASRModelConfig(conv_frontend="", encoder="")",
    });
}
