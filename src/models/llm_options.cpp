// The language-model options list offered beside the tier's own model.
#include "models/llm_options.h"

#include <algorithm>
#include <cstdio>

#include "common/format.h"
#include "models/tier.h"

namespace zuvo::models {

namespace {

// Each catalogue language model that has both a size and a tag becomes one option, judged against
// the memory budget of the hardware profile and compared with the tier's choice. A model that does
// not fit stays in the list with a warning, whose figures binary_gb formats, so the decision is
// left to the user. llm_options_to_json then writes the finished list, field by field.
std::string binary_gb(std::uint64_t bytes)
{
    return zuvo::fixed_decimals(static_cast<double>(bytes) / static_cast<double>(k_gib), 1) + " GB";
}

} // namespace

std::vector<LlmOption> llm_options(const HardwareProfile& profile, const ModelCatalogue& catalogue, const IsInstalled& installed)
{
    std::optional<std::string> recommended;
    auto outcome = choose_tier(profile, catalogue, installed);
    // Another outcome than a TierChoice leaves `recommended` empty, and no option is then marked.
    if (const auto* choice = std::get_if<TierChoice>(&outcome))
        recommended = choice->llm_model_id;
    std::uint64_t budget = memory_budget(profile);

    std::vector<LlmOption> out;
    for (const auto& m : catalogue.models) {
        if (m.kind != ModelKind::Llm || !m.size_bytes || !m.ollama_tag)
            continue;
        LlmOption o;
        o.id = m.id;
        o.tag = *m.ollama_tag;
        o.size_bytes = *m.size_bytes;
        // The sum stops at UINT64_MAX. Without the test, a size of UINT64_MAX would wrap to
        // k_llm_overhead_bytes - 1 and could seem to fit.
        o.memory_needed_bytes = *m.size_bytes > UINT64_MAX - k_llm_overhead_bytes ? UINT64_MAX : *m.size_bytes + k_llm_overhead_bytes;
        o.recommended = recommended && *recommended == m.id;
        // A need equal to the budget still fits.
        o.fits = o.memory_needed_bytes <= budget;
        if (!o.fits)
            o.warning = zuvo::format("This model needs about {} of memory and Zuvo can use about {} on this computer. "
                                     "It may be very slow or fail to load.",
                binary_gb(o.memory_needed_bytes), binary_gb(budget));
        o.tested = m.status && *m.status == "tested";
        out.push_back(std::move(o));
    }
    std::stable_sort(out.begin(), out.end(), [](const LlmOption& a, const LlmOption& b) { return a.size_bytes < b.size_bytes; });
    return out;
}

OrderedJson llm_options_to_json(const std::vector<LlmOption>& options)
{
    OrderedJson out = OrderedJson::array();
    for (const auto& o : options) {
        OrderedJson e = OrderedJson::object();
        e["id"] = o.id;
        e["tag"] = o.tag;
        e["size_bytes"] = o.size_bytes;
        e["memory_needed_bytes"] = o.memory_needed_bytes;
        e["recommended"] = o.recommended;
        e["fits"] = o.fits;
        // Written as null when absent, so each option has the same keys.
        e["warning"] = o.warning ? OrderedJson(*o.warning) : OrderedJson(nullptr);
        e["tested"] = o.tested;
        out.push_back(std::move(e));
    }
    return out;
}

} // namespace zuvo::models
