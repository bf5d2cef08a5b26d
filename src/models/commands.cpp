// select_model_tier, llm_options_list and get_hardware_profile: catalogue and probe anew on every call.
#include "models/commands.h"

#include "models/catalogue.h"
#include "models/download_commands.h"
#include "models/llm_options.h"
#include "models/tier.h"
#include "settings/settings.h"

namespace zuvo::models {

using desktop::CommandContext;
using desktop::Outcome;
using desktop::Runs;

namespace {

// The settings' own language model, copied out under the settings lock; none when the
// settings are not registered.
std::optional<std::string> configured_model_id(desktop::App& app)
{
    auto settings = app.states().try_get<settings::SettingsState>();
    if (!settings)
        return std::nullopt;
    return settings->get().llm.model_id;
}

Outcome from(const Result<OrderedJson>& r) { return r.ok() ? Outcome::success(*r) : Outcome::failure(r.error_text()); }

} // namespace

HardwareProbe system_probe(ProbeSources sources)
{
    return [sources = std::move(sources)] { return probe_hardware_for_app(sources); };
}

Result<OrderedJson> select_model_tier(const HardwareProbe& probe, const std::function<std::optional<std::string>()>& model_id)
{
    auto catalogue = load_catalogue();
    ZUVO_TRY(catalogue);
    auto profile = probe();
    ZUVO_TRY(profile);
    auto outcome = choose_tier(*profile, *catalogue);
    // The settings are read only once a tier fits.
    if (auto* choice = std::get_if<TierChoice>(&outcome))
        *choice = apply_model_override(std::move(*choice), *catalogue, model_id());
    return tier_outcome_to_json(outcome);
}

Result<OrderedJson> llm_options_list(const HardwareProbe& probe)
{
    auto catalogue = load_catalogue();
    ZUVO_TRY(catalogue);
    auto profile = probe();
    ZUVO_TRY(profile);
    return llm_options_to_json(llm_options(*profile, *catalogue));
}

Result<OrderedJson> get_hardware_profile(const HardwareProbe& probe)
{
    auto profile = probe();
    ZUVO_TRY(profile);
    return profile_to_json(*profile);
}

std::vector<desktop::CommandSpec> commands(HardwareProbe probe)
{
    std::vector<desktop::CommandSpec> rows {
        {"select_model_tier", Runs::Main, [probe](CommandContext& ctx) {
             return from(select_model_tier(probe, [&ctx] { return configured_model_id(ctx.app); }));
         }},
        {"llm_options_list", Runs::Main, [probe](CommandContext&) { return from(llm_options_list(probe)); }},
        {"get_hardware_profile", Runs::Main, [probe](CommandContext&) { return from(get_hardware_profile(probe)); }},
    };
    for (auto& row : download_commands())
        rows.push_back(std::move(row));
    return rows;
}

} // namespace zuvo::models
