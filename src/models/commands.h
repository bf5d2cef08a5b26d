// The commands of the model catalogue, the tier choice and the hardware profile. The tier choice and
// the options list ask the model server what it holds, so they run on the task pool.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "desktop/app.h"
#include "desktop/commands.h"
#include "models/hardware.h"
#include "models/tier.h"

namespace zuvo::models {

// Measures the computer for the commands: the application data folder's profile, or its error.
using HardwareProbe = std::function<Result<HardwareProfile>()>;
HardwareProbe system_probe(ProbeSources = {});

// Whether the model server holds a language model, by its tag.
using HoldsTag = std::function<bool(const std::string& tag)>;
// A server that holds no language model.
HoldsTag holds_nothing();
// Asks the model server once what it holds; none when it cannot say (the model server module
// answers this). Without a way to ask, every language model counts as still to download.
// The commands' test of what is installed takes a speech model by its ".complete" marker, a
// language model by this answer, and one the server cannot say about as installed: the prompt
// pipeline then finds the server down, starts it and asks again.
using HeldModels = std::function<std::optional<HoldsTag>(desktop::App&)>;

// select_model_tier, llm_options_list and get_hardware_profile over `probe` (tests inject a profile).
std::vector<desktop::CommandSpec> commands(HardwareProbe probe = system_probe(), HeldModels held = {});

// The command bodies over an explicit probe, test of what is installed and settings choice.
// `model_id` reads the settings' own language model; it is asked only when a tier fits.
Result<OrderedJson> select_model_tier(const HardwareProbe&, const std::function<std::optional<std::string>()>& model_id,
                                      const IsInstalled& = {});
Result<OrderedJson> llm_options_list(const HardwareProbe&, const IsInstalled& = {});
Result<OrderedJson> get_hardware_profile(const HardwareProbe&);

} // namespace zuvo::models
