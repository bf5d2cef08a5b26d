// select_model_tier, llm_options_list and get_hardware_profile: catalogue, probe and installed models
// anew on every call.
#include "models/commands.h"

#include <memory>

#include "models/catalogue.h"
#include "models/download_commands.h"
#include "models/llm_options.h"
#include "models/models_dir.h"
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

// A speech model by its marker (none without a models folder); a language model by the server's
// answer, and as installed when the server cannot say. The server is asked once, and only when a
// language model is first looked at: a command that fails or finds no tier before that asks nothing.
IsInstalled installed_for(desktop::App& app, const HeldModels& held)
{
    std::optional<std::filesystem::path> folder;
    if (auto models = models_dir(); models.ok())
        folder = *models;
    auto answer = std::make_shared<std::optional<std::optional<HoldsTag>>>();
    return [&app, held, answer, folder = std::move(folder)](const ModelEntry& m) {
        if (m.is_speech())
            return folder && installed_model_dir(*folder, m.id).has_value();
        if (!*answer)
            *answer = held ? held(app) : std::optional<HoldsTag>(holds_nothing());
        const std::optional<HoldsTag>& server = **answer;
        return !server || (m.ollama_tag && (*server)(*m.ollama_tag));
    };
}

} // namespace

HoldsTag holds_nothing()
{
    return [](const std::string&) { return false; };
}

HardwareProbe system_probe(ProbeSources sources)
{
    return [sources = std::move(sources)] { return probe_hardware_for_app(sources); };
}

Result<OrderedJson> select_model_tier(const HardwareProbe& probe, const std::function<std::optional<std::string>()>& model_id,
                                      const IsInstalled& installed)
{
    auto catalogue = load_catalogue();
    ZUVO_TRY(catalogue);
    auto profile = probe();
    ZUVO_TRY(profile);
    auto outcome = choose_tier(*profile, *catalogue, installed);
    // The settings are read only once a tier fits.
    if (auto* choice = std::get_if<TierChoice>(&outcome))
        *choice = apply_model_override(std::move(*choice), *catalogue, model_id(), installed);
    return tier_outcome_to_json(outcome);
}

Result<OrderedJson> llm_options_list(const HardwareProbe& probe, const IsInstalled& installed)
{
    auto catalogue = load_catalogue();
    ZUVO_TRY(catalogue);
    auto profile = probe();
    ZUVO_TRY(profile);
    return llm_options_to_json(llm_options(*profile, *catalogue, installed));
}

Result<OrderedJson> get_hardware_profile(const HardwareProbe& probe)
{
    auto profile = probe();
    ZUVO_TRY(profile);
    return profile_to_json(*profile);
}

std::vector<desktop::CommandSpec> commands(HardwareProbe probe, HeldModels held)
{
    std::vector<desktop::CommandSpec> rows {
        {"select_model_tier", Runs::Task, [probe, held](CommandContext& ctx) {
             return from(select_model_tier(probe, [&ctx] { return configured_model_id(ctx.app); }, installed_for(ctx.app, held)));
         }},
        {"llm_options_list", Runs::Task, [probe, held](CommandContext& ctx) {
             return from(llm_options_list(probe, installed_for(ctx.app, held)));
         }},
        {"get_hardware_profile", Runs::Main, [probe](CommandContext&) { return from(get_hardware_profile(probe)); }},
    };
    for (auto& row : download_commands())
        rows.push_back(std::move(row));
    return rows;
}

} // namespace zuvo::models
