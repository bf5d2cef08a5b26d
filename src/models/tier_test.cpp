// The tier choice and the options list against the compiled catalogue: the documented examples as tables.
#include "models/tier.h"

#include <algorithm>
#include <gtest/gtest.h>

#include "common/format.h"

#include "models/llm_options.h"

using namespace zuvo;
using namespace zuvo::models;

namespace {

// Runs the tier choice, the settings override and the language model list on made-up computers and
// compares the results with exact figures. Each profile is built from memory, free disk and an
// optional NVIDIA card, then passed with the one shared catalogue to the code under test. Many
// expectations are whole JSON strings, so a changed key order, model size or sentence shows up as
// a failure. The byte counts come from the catalogue's sizes and have to be worked out again when
// those change.
constexpr std::uint64_t GiB = 1ull << 30;
// Far above the largest need in these tables, about 10.4 GB, so with this default the disk does
// not decide.
constexpr std::uint64_t k_ample = 1'000'000'000'000ull;

// Fractions of a GiB are allowed so that the rounding edges can be reached; a fraction of a byte
// is cut off.
HardwareProfile profile(double ram_gib, std::uint64_t free_disk = k_ample, std::optional<double> vram_gib = std::nullopt)
{
    HardwareProfile p;
    p.ram_bytes = static_cast<std::uint64_t>(ram_gib * GiB);
    p.free_disk_bytes = free_disk;
    if (vram_gib)
        p.gpu = GpuKind::nvidia(static_cast<std::uint64_t>(*vram_gib * GiB));
    return p;
}

// Loaded on first use and shared by the tests. Tests that need a different catalogue change a copy
// of it.
const ModelCatalogue& catalogue()
{
    static ModelCatalogue c = *load_catalogue();
    return c;
}

std::string outcome_json(const HardwareProfile& p) { return tier_outcome_to_json(choose_tier(p, catalogue())).dump(); }

} // namespace

// At 8 GiB the mid tier's 3,571,035,140 bytes would fit the budget of 4,294,967,296, so it is that
// tier's own memory minimum that leaves the choice at low. At 5.5 GiB the floor is passed, but
// half the memory is 2,952,790,016 bytes, short of the low tier's 3,173,262,792.
TEST(TierChoice, documented_examples)
{
    struct Case { const char* name; HardwareProfile p; const char* expected; };
    const Case cases[] = {
        {"8 GiB", profile(8),
            R"({"result":"tier","id":"low","llm_model_id":"llm-granite4-3b","llm_tag":"granite4:3b","stt_final_model_id":"stt-final-whisper-base-en","stt_stream_model_id":"stt-stream-zipformer-en-2023-06-26","installed_bytes":2888352715,"disk_needed_bytes":4332529073,"memory_needed_bytes":3173262792})"},
        {"6 GiB takes the first tier anyway", profile(6),
            R"({"result":"tier","id":"low","llm_model_id":"llm-granite4-3b","llm_tag":"granite4:3b","stt_final_model_id":"stt-final-whisper-base-en","stt_stream_model_id":"stt-stream-zipformer-en-2023-06-26","installed_bytes":2888352715,"disk_needed_bytes":4332529073,"memory_needed_bytes":3173262792})"},
        {"5.5 GiB counts as 6 but does not fit", profile(5.5),
            R"({"result":"unsupported","why":{"kind":"does-not-fit","memory_needed_bytes":3173262792,"budget_bytes":2952790016},"reason":"The smallest language model needs about 3.2 GB of memory but only 3.0 GB can be used."})"},
        {"5.49 GiB counts as 5", profile(5.49),
            R"({"result":"unsupported","why":{"kind":"ram-too-low","ram_gb":5,"min_gb":6},"reason":"This computer has 5 GB of memory; Zuvo needs at least 6 GB."})"},
        {"5 GiB", profile(5),
            R"({"result":"unsupported","why":{"kind":"ram-too-low","ram_gb":5,"min_gb":6},"reason":"This computer has 5 GB of memory; Zuvo needs at least 6 GB."})"},
        {"16 GiB", profile(16),
            R"({"result":"tier","id":"mid","llm_model_id":"llm-qwen3-4b-instruct-2507","llm_tag":"qwen3:4b-instruct-2507-q4_K_M","stt_final_model_id":"stt-final-whisper-base-en","stt_stream_model_id":"stt-stream-zipformer-en-2023-06-26","installed_bytes":3286125063,"disk_needed_bytes":4929187595,"memory_needed_bytes":3571035140})"},
        {"32 GiB", profile(32),
            R"({"result":"tier","id":"high","llm_model_id":"llm-qwen3-8b","llm_tag":"qwen3:8b","stt_final_model_id":"stt-final-whisper-small-en","stt_stream_model_id":"stt-stream-zipformer-en-2023-06-26","installed_bytes":6906114082,"disk_needed_bytes":10359171123,"memory_needed_bytes":6299129501})"},
        {"8 GiB with 4,000,000,000 bytes free", profile(8, 4'000'000'000),
            R"({"result":"unsupported","why":{"kind":"disk-too-small","needed_bytes":4332529073,"available_bytes":4000000000},"reason":"Zuvo needs about 4.3 GB of free disk space for its models; only 4.0 GB is free."})"},
    };
    // The case name is printed on a mismatch, since the loop reports the same source line for each
    // case.
    for (const auto& c : cases)
        EXPECT_EQ(outcome_json(c.p), c.expected) << c.name;
}

// The high tier needs 10,359,171,123 bytes of disk, mid 4,929,187,595 and low 4,332,529,073, which
// places the 5 GB and 4.5 GB cases between neighbouring tiers. The 12 GiB card opens the high tier
// that 16 GiB of memory alone does not; 11.4 GiB rounds to 11 and misses it.
TEST(TierChoice, walks_down_on_disk_and_counts_nvidia_memory)
{
    auto tier_of = [](const HardwareProfile& p) {
        auto o = choose_tier(p, catalogue());
        return std::holds_alternative<TierChoice>(o) ? std::get<TierChoice>(o).id : std::string("unsupported");
    };
    struct Case { const char* name; HardwareProfile p; const char* tier; };
    const Case cases[] = {
        {"24 GiB", profile(24), "mid"},
        {"32 GiB, 5 GB free: high fails on disk", profile(32, 5'000'000'000), "mid"},
        {"40 GiB, 4.5 GB free: high and mid fail on disk", profile(40, 4'500'000'000), "low"},
        {"16 GiB and a 12 GiB card", profile(16, k_ample, 12), "high"},
        {"16 GiB and an 11.4 GiB card", profile(16, k_ample, 11.4), "mid"},
        {"free space exactly the need", profile(8, 4'332'529'073), "low"},
        {"free space one byte short", profile(8, 4'332'529'072), "unsupported"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tier_of(c.p), c.tier) << c.name;

    // The card's budget: 0.8 of its memory, fraction cut off; a need equal to the budget fits.
    EXPECT_EQ(memory_budget(profile(16, k_ample, 12)), 10'307'921'510u);
    // Twice the low tier's need is about 5.9 GiB, which rounds to 6 and so passes the memory
    // floor; only the budget is left to decide.
    HardwareProfile tight;
    tight.ram_bytes = 2 * 3'173'262'792ull; // budget equals the low tier's need
    tight.free_disk_bytes = k_ample;
    EXPECT_EQ(tier_of(tight), "low");
    // Two bytes less memory make the budget one byte less than the need.
    tight.ram_bytes -= 2;
    EXPECT_EQ(tier_of(tight), "unsupported");
}

// Without the installed test, the case with 4.6 GB free would drop from mid, which needs
// 4,929,187,595 bytes, to low. With the mid tier installed, a 32 GiB computer still lacks
// 9,855,550,749 bytes for high: the streaming model is shared and already there, the other two are
// not.
TEST(TierChoice, counts_only_what_is_still_to_download)
{
    const std::vector<std::string> mid_models {"llm-qwen3-4b-instruct-2507", "stt-final-whisper-base-en", "stt-stream-zipformer-en-2023-06-26"};
    const std::vector<std::string> speech_only {"stt-final-whisper-base-en", "stt-stream-zipformer-en-2023-06-26"};
    // The ids are captured by value because the returned function outlives this parameter.
    auto installed = [](std::vector<std::string> ids) -> IsInstalled {
        return [ids](const ModelEntry& m) { return std::find(ids.begin(), ids.end(), m.id) != ids.end(); };
    };
    // Answers the tier and its disk need in one string, or the user's sentence when no tier fits.
    // With 2 GiB free, mid lacks room for 3,745,939,974 bytes and low for 3,149,281,452; the
    // sentence names low's figure, 3.1 GB, because low fails last.
    auto choose = [&](const HardwareProfile& p, const std::vector<std::string>& ids) {
        auto json = tier_outcome_to_json(choose_tier(p, catalogue(), installed(ids)));
        return json["result"] == "tier" ? json["id"].get<std::string>() + " " + json["disk_needed_bytes"].dump() : json["reason"].get<std::string>();
    };
    struct Case { const char* name; HardwareProfile p; std::vector<std::string> installed; const char* outcome; };
    const Case cases[] = {
        {"16 GiB, 2 GiB free, all installed", profile(16, 2 * GiB), mid_models, "mid 0"},
        {"16 GiB, nothing free, all installed", profile(16, 0), mid_models, "mid 0"},
        {"16 GiB, 4.6 GB free, all installed: not the smaller tier", profile(16, 4'600'000'000), mid_models, "mid 0"},
        {"32 GiB, 4.6 GB free, the mid tier installed", profile(32, 4'600'000'000), mid_models, "mid 0"},
        {"32 GiB, ample disk: the higher tier as before", profile(32), mid_models, "high 9855550749"},
        {"16 GiB, 4 GB free, only the language model missing", profile(16, 4'000'000'000), speech_only, "mid 3745939974"},
        {"16 GiB, 2 GiB free, only the language model missing", profile(16, 2 * GiB), speech_only,
            "Zuvo needs about 3.1 GB of free disk space for its models; only 2.1 GB is free."},
        {"16 GiB, 4.6 GB free, nothing installed", profile(16, 4'600'000'000), {}, "low 4332529073"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(choose(c.p, c.installed), c.outcome) << c.name;

    // The settings' model: only its own download needs room when the speech models are there.
    auto o = choose_tier(profile(8), catalogue(), installed(speech_only));
    // The same installed test goes to both calls; otherwise the override would count the speech
    // models as still to download.
    auto chosen = apply_model_override(std::get<TierChoice>(o), catalogue(), "llm-qwen3-8b", installed(speech_only));
    // The total on disk still covers all three models, whether installed or not; only the disk
    // need leaves out those already here.
    EXPECT_EQ(chosen.installed_bytes, 6'014'219'424u);
    EXPECT_EQ(chosen.disk_needed_bytes, 7'838'081'516u); // 1.5 x 5,225,387,677, rounded up
}

// An id of a speech model or of nothing leaves the reply identical. So does the tier's own model,
// because its size is taken off the total and added back.
TEST(TierChoice, settings_model_replaces_the_tier_language_model)
{
    auto choose = [](double ram, std::optional<std::string> id) {
        auto o = choose_tier(profile(ram), catalogue());
        // An unsupported outcome holds no choice to override and goes to JSON as it is.
        if (auto* c = std::get_if<TierChoice>(&o))
            *c = apply_model_override(*c, catalogue(), id);
        return tier_outcome_to_json(o).dump();
    };
    // The tier id stays low although its language model is replaced. The memory need of
    // 6,299,129,501 bytes exceeds the 8 GiB computer's budget, and the override is still taken.
    EXPECT_EQ(choose(8, "llm-qwen3-8b"),
        R"({"result":"tier","id":"low","llm_model_id":"llm-qwen3-8b","llm_tag":"qwen3:8b","stt_final_model_id":"stt-final-whisper-base-en","stt_stream_model_id":"stt-stream-zipformer-en-2023-06-26","installed_bytes":6014219424,"disk_needed_bytes":9021329136,"memory_needed_bytes":6299129501})");
    EXPECT_EQ(choose(8, "stt-final-whisper-base-en"), choose(8, std::nullopt));
    EXPECT_EQ(choose(8, "no-such-model"), choose(8, std::nullopt));
    EXPECT_EQ(choose(8, "llm-granite4-3b"), choose(8, std::nullopt));
}

TEST(TierChoice, decimal_gigabytes_and_whole_gib)
{
    EXPECT_EQ(whole_gib(static_cast<std::uint64_t>(5.5 * GiB)), 6u);
    EXPECT_EQ(whole_gib(static_cast<std::uint64_t>(5.49 * GiB)), 5u);
    // Checks that the extremes stop at the type's largest value instead of wrapping round to a
    // small one.
    EXPECT_EQ(whole_gib(UINT64_MAX), UINT32_MAX);
    EXPECT_EQ(disk_need(UINT64_MAX), UINT64_MAX);
    EXPECT_EQ(unsupported_reason_text(DiskTooSmall {4'332'529'073, 4'000'000'000}),
        "Zuvo needs about 4.3 GB of free disk space for its models; only 4.0 GB is free.");
    // No tiers at all: nothing to try.
    auto empty = catalogue();
    // The computer needs at least 6 GiB here: below that, the memory floor would answer first with
    // ram-too-low.
    empty.llm_tiers.clear();
    EXPECT_EQ(tier_outcome_to_json(choose_tier(profile(8), empty))["why"]["kind"], "does-not-fit");
}

// Options are expected from the smallest model to the largest, each needing its size plus 1 GiB.
// The recommended one is the language model choose_tier picks for the same computer: granite at 8
// GiB, qwen3-4b at 16.
TEST(LlmOptions, documented_examples)
{
    auto list = [](const HardwareProfile& p) { return llm_options(p, catalogue()); };
    const char* order[] = {"llm-qwen3-1-7b", "llm-granite4-3b", "llm-phi4-mini", "llm-qwen3-4b-instruct-2507",
        "llm-gemma4-e2b", "llm-qwen3-8b", "llm-gemma4-e4b"};

    auto eight = list(profile(8));
    // An assertion that stops the test, since the lines below index up to the seventh option.
    ASSERT_EQ(eight.size(), 7u);
    for (std::size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(eight[i].id, order[i]);
        EXPECT_EQ(eight[i].memory_needed_bytes, eight[i].size_bytes + GiB);
        EXPECT_EQ(eight[i].fits, i < 4) << order[i];
        EXPECT_EQ(eight[i].recommended, eight[i].id == "llm-granite4-3b");
        // rfind with position 0 tests for a prefix: the gemma4 models are the ones expected as not
        // tested.
        EXPECT_EQ(eight[i].tested, eight[i].id.rfind("llm-gemma4", 0) != 0);
        if (i < 4) {
            EXPECT_EQ(eight[i].warning, std::nullopt);
        }
    }
    // These figures count in GiB, unlike the tier sentences: the budget of 4,294,967,296 bytes
    // reads 4.0, not 4.3, and the 6,299,129,501 bytes of qwen3-8b read 5.9, not 6.3.
    auto warning = [](const char* needed) {
        return zuvo::format("This model needs about {} GB of memory and Zuvo can use about 4.0 GB on this computer. "
                            "It may be very slow or fail to load.", needed);
    };
    EXPECT_EQ(eight[4].warning, warning("5.3"));
    EXPECT_EQ(eight[5].warning, warning("5.9"));
    EXPECT_EQ(eight[6].warning, warning("7.1"));
    // A model that fits keeps its warning key, with null as the value.
    EXPECT_EQ(llm_options_to_json({eight[0]}).dump(),
        R"([{"id":"llm-qwen3-1-7b","tag":"qwen3:1.7b","size_bytes":1359292957,"memory_needed_bytes":2433034781,"recommended":false,"fits":true,"warning":null,"tested":true}])");

    auto sixteen = list(profile(16));
    for (const auto& o : sixteen) {
        EXPECT_TRUE(o.fits) << o.id;
        EXPECT_EQ(o.recommended, o.id == "llm-qwen3-4b-instruct-2507");
    }

    // 5 GiB is below the memory floor, so no tier exists to recommend from, yet the list stays
    // complete and still says which models fit.
    auto five = list(profile(5));
    ASSERT_EQ(five.size(), 7u);
    for (const auto& o : five)
        EXPECT_FALSE(o.recommended) << o.id;
    EXPECT_TRUE(five[0].fits); // 2,433,034,781 needed against 2,684,354,560
    EXPECT_FALSE(five[1].fits);

    // A need exactly equal to the budget fits.
    HardwareProfile exact;
    // About 4.5 GiB in all, under the floor for any tier: whether a model fits depends on the
    // budget alone.
    exact.ram_bytes = 2 * (1'359'292'957ull + GiB);
    EXPECT_TRUE(list(exact)[0].fits);
    EXPECT_EQ(list(exact)[0].warning, std::nullopt);
}

TEST(LlmOptions, equal_sizes_keep_catalogue_order_and_only_usable_llms_count)
{
    auto c = catalogue();
    // A size of 1,000 bytes makes these two the smallest and equal, so they move to the front and
    // only the tie rule orders them.
    for (auto& m : c.models)
        if (m.id == "llm-gemma4-e4b" || m.id == "llm-qwen3-8b")
            m.size_bytes = 1'000;
    c.models.push_back(c.models[0]); // a speech model is never listed
    auto list = llm_options(profile(16), c);
    // The count stays at seven although the catalogue has grown by one entry.
    ASSERT_EQ(list.size(), 7u);
    EXPECT_EQ(list[0].id, "llm-qwen3-8b");
    EXPECT_EQ(list[1].id, "llm-gemma4-e4b");
}
