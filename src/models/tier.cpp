// The tier choice and its reasons, as the setup wizard and the prompt pipeline take them.
#include "models/tier.h"

#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <limits>

#include "common/format.h"

namespace zuvo::models {

namespace {

// Walks the catalogue's tiers from the last to the first and settles on the first one whose
// language model fits the memory budget and whose missing models fit the free disk. Byte sums
// saturate instead of wrapping, so an absurd size reads as too large rather than small. The walk
// keeps the latest failure, which becomes the typed reason, the user's sentence and the JSON
// reply. A language model from the settings is swapped in afterwards, on the finished choice, with
// its figures recomputed by the same helpers.
constexpr double k_u64_limit = 18446744073709551616.0; // 2^64

// Casting a double outside the target's range is undefined, so both ends are cut off first; the
// negated test also sends NaN to 0. A fraction is dropped.
std::uint64_t saturate(double v)
{
    if (!(v >= 0))
        return 0;
    if (v >= k_u64_limit)
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b)
{
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Decimal gigabytes, unlike whole_gib: 4,332,529,073 bytes read as 4.3.
std::string decimal_gb(std::uint64_t bytes)
{
    return zuvo::fixed_decimals(static_cast<double>(bytes) / 1e9, 1);
}

struct TierModels {
    const ModelEntry* llm;
    const ModelEntry* final_pass;
    const ModelEntry* stream;
};

// choose_tier dereferences the pointers and optionals of this result without checks of its own, so
// each test here has to stay as long as that use does.
std::optional<TierModels> tier_models(const ModelCatalogue& c, const TierEntry& t)
{
    TierModels m {c.find(t.llm_model_id), c.find(t.stt_final_model_id), c.find(t.stt_stream_model_id)};
    if (!m.llm || !m.final_pass || !m.stream)
        return std::nullopt;
    if (m.llm->kind != ModelKind::Llm || !m.llm->size_bytes || !m.llm->ollama_tag)
        return std::nullopt;
    if (!m.final_pass->installed_bytes || !m.stream->installed_bytes)
        return std::nullopt;
    return m;
}

// The room a model takes once installed: a language model's size, a speech model's unpacked size.
std::uint64_t size_on_disk(const ModelEntry& m)
{
    return m.kind == ModelKind::Llm ? m.size_bytes.value_or(0) : m.installed_bytes.value_or(0);
}

// The part of `models` that is not on this computer yet.
std::uint64_t still_to_download(std::initializer_list<const ModelEntry*> models, const IsInstalled& installed)
{
    std::uint64_t sum = 0;
    // Null entries are skipped because apply_model_override passes raw lookups that may have found
    // nothing.
    for (const auto* m : models)
        if (m && !(installed && installed(*m)))
            sum = add_saturating(sum, size_on_disk(*m));
    return sum;
}

} // namespace

// The limit is tested before the cast: the largest byte count is about 2^34 GiB, beyond 32 bits.
// 5.5 GiB gives 6 and 5.49 GiB gives 5.
std::uint32_t whole_gib(std::uint64_t bytes)
{
    double gib = std::round(static_cast<double>(bytes) / static_cast<double>(k_gib));
    if (gib >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
        return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(gib);
}

// A 16 GiB computer gets 8,589,934,592 bytes from its own memory; a 12 GiB NVIDIA card raises that
// to 10,307,921,510. The larger one counts, not their sum.
std::uint64_t memory_budget(const HardwareProfile& p)
{
    std::uint64_t budget = saturate(static_cast<double>(p.ram_bytes) * 0.5);
    if (p.gpu.is_nvidia())
        budget = std::max(budget, saturate(static_cast<double>(p.gpu.vram_bytes) * 0.8));
    return budget;
}

// An odd count ends in half a byte, hence the rounding up: 2,888,352,715 becomes 4,332,529,073.
std::uint64_t disk_need(std::uint64_t installed_bytes)
{
    double v = std::ceil(static_cast<double>(installed_bytes) * 1.5);
    return saturate(v);
}

TierOutcome choose_tier(const HardwareProfile& profile, const ModelCatalogue& catalogue, const IsInstalled& installed_here)
{
    auto unsupported = [](UnsupportedReason why) {
        auto reason = unsupported_reason_text(why);
        return Unsupported {why, std::move(reason)};
    };
    // The floor is tested on rounded memory, so 5.5 GiB passes here as 6 and is then judged by its
    // real bytes in the budget.
    std::uint32_t ram_gb = whole_gib(profile.ram_bytes);
    if (ram_gb < k_min_ram_gb)
        return unsupported(RamTooLow {ram_gb, k_min_ram_gb});

    std::uint64_t budget = memory_budget(profile);
    bool nvidia = profile.gpu.is_nvidia();
    std::uint32_t vram_gb = nvidia ? whole_gib(profile.gpu.vram_bytes) : 0;

    // A catalogue without tiers has nothing to try: it reads as a model that does not fit.
    UnsupportedReason last = DoesNotFit {0, budget};
    const auto& tiers = catalogue.llm_tiers;
    for (std::size_t i = tiers.size(); i-- > 0;) {
        const auto& tier = tiers[i];
        // The first tier is tried whatever its own minimums say. Above it, enough system memory or
        // enough memory on an NVIDIA card opens a tier; the budget and the disk still decide
        // afterwards.
        bool tried = i == 0 || ram_gb >= tier.min_ram_gb
            || (nvidia && tier.min_vram_gb && vram_gb >= *tier.min_vram_gb);
        if (!tried)
            continue;
        auto models = tier_models(catalogue, tier);
        // A tier with an unusable model is passed over without touching the reason kept so far.
        if (!models)
            continue;
        std::uint64_t llm_size = *models->llm->size_bytes;
        std::uint64_t memory_needed = add_saturating(llm_size, k_llm_overhead_bytes);
        if (memory_needed > budget) {
            // Overwritten by each lower tier that fails, so the user hears about the lowest one
            // that was measured.
            last = DoesNotFit {memory_needed, budget};
            continue;
        }
        std::uint64_t installed = add_saturating(add_saturating(llm_size, *models->final_pass->installed_bytes),
            *models->stream->installed_bytes);
        // Only what is still to come down needs room: an installed tier stays usable on a full disk.
        std::uint64_t disk_needed = disk_need(still_to_download({models->llm, models->final_pass, models->stream}, installed_here));
        if (profile.free_disk_bytes < disk_needed) {
            last = DiskTooSmall {disk_needed, profile.free_disk_bytes};
            continue;
        }
        // Filled by position: the last three values are all byte counts, so a changed field order
        // in TierChoice would still compile.
        return TierChoice {tier.id, tier.llm_model_id, *models->llm->ollama_tag, tier.stt_final_model_id,
            tier.stt_stream_model_id, installed, disk_needed, memory_needed};
    }
    return unsupported(last);
}

std::string unsupported_reason_text(const UnsupportedReason& why)
{
    if (const auto* r = std::get_if<RamTooLow>(&why))
        return zuvo::format("This computer has {} GB of memory; Zuvo needs at least {} GB.", r->ram_gb, r->min_gb);
    if (const auto* d = std::get_if<DiskTooSmall>(&why))
        return zuvo::format("Zuvo needs about {} GB of free disk space for its models; only {} GB is free.",
            decimal_gb(d->needed_bytes), decimal_gb(d->available_bytes));
    // std::get throws on a kind not handled above, so a fourth kind needs a branch here and in
    // tier_outcome_to_json.
    const auto& f = std::get<DoesNotFit>(why);
    return zuvo::format("The smallest language model needs about {} GB of memory but only {} GB can be used.",
        decimal_gb(f.memory_needed_bytes), decimal_gb(f.budget_bytes));
}

// The new model is measured but not held against the budget or the free disk, so the figures
// returned may exceed both.
TierChoice apply_model_override(TierChoice choice, const ModelCatalogue& catalogue, const std::optional<std::string>& model_id,
                                const IsInstalled& installed_here)
{
    if (!model_id)
        return choice;
    const auto* chosen = catalogue.find(*model_id);
    if (!chosen || !chosen->ollama_tag || !chosen->size_bytes || chosen->kind != ModelKind::Llm)
        return choice;
    std::uint64_t installed = choice.installed_bytes;
    // Has to run before the id is replaced below, since it looks up the tier's own model. Swapping
    // 2,099,520,968 bytes for 5,225,387,677 in a total of 2,888,352,715 gives 6,014,219,424.
    if (const auto* own = catalogue.find(choice.llm_model_id); own && own->size_bytes)
        installed = installed > *own->size_bytes ? installed - *own->size_bytes : 0;
    installed = add_saturating(installed, *chosen->size_bytes);
    choice.llm_model_id = chosen->id;
    choice.llm_tag = *chosen->ollama_tag;
    choice.installed_bytes = installed;
    choice.disk_needed_bytes = disk_need(still_to_download(
        {chosen, catalogue.find(choice.stt_final_model_id), catalogue.find(choice.stt_stream_model_id)}, installed_here));
    choice.memory_needed_bytes = add_saturating(*chosen->size_bytes, k_llm_overhead_bytes);
    return choice;
}

// Keys come out in the order they are assigned, and the tests compare the whole text.
OrderedJson tier_outcome_to_json(const TierOutcome& outcome)
{
    OrderedJson out = OrderedJson::object();
    if (const auto* c = std::get_if<TierChoice>(&outcome)) {
        out["result"] = "tier";
        out["id"] = c->id;
        out["llm_model_id"] = c->llm_model_id;
        out["llm_tag"] = c->llm_tag;
        out["stt_final_model_id"] = c->stt_final_model_id;
        out["stt_stream_model_id"] = c->stt_stream_model_id;
        out["installed_bytes"] = c->installed_bytes;
        out["disk_needed_bytes"] = c->disk_needed_bytes;
        out["memory_needed_bytes"] = c->memory_needed_bytes;
        return out;
    }
    const auto& u = std::get<Unsupported>(outcome);
    OrderedJson why = OrderedJson::object();
    if (const auto* r = std::get_if<RamTooLow>(&u.why)) {
        why["kind"] = "ram-too-low";
        why["ram_gb"] = r->ram_gb;
        why["min_gb"] = r->min_gb;
    } else if (const auto* d = std::get_if<DiskTooSmall>(&u.why)) {
        why["kind"] = "disk-too-small";
        why["needed_bytes"] = d->needed_bytes;
        why["available_bytes"] = d->available_bytes;
    } else {
        const auto& f = std::get<DoesNotFit>(u.why);
        why["kind"] = "does-not-fit";
        why["memory_needed_bytes"] = f.memory_needed_bytes;
        why["budget_bytes"] = f.budget_bytes;
    }
    out["result"] = "unsupported";
    out["why"] = std::move(why);
    out["reason"] = u.reason;
    return out;
}

} // namespace zuvo::models
