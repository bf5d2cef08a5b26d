// The commands of the model catalogue, the tier choice and the hardware profile (all on the main thread).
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

namespace zuvo::models {

// Measures the computer for the commands: the application data folder's profile, or its error.
using HardwareProbe = std::function<Result<HardwareProfile>()>;
HardwareProbe system_probe(ProbeSources = {});

// select_model_tier, llm_options_list and get_hardware_profile over `probe` (tests inject a profile).
std::vector<desktop::CommandSpec> commands(HardwareProbe probe = system_probe());

// The command bodies over an explicit probe and settings choice.
// `model_id` reads the settings' own language model; it is asked only when a tier fits.
Result<OrderedJson> select_model_tier(const HardwareProbe&, const std::function<std::optional<std::string>()>& model_id);
Result<OrderedJson> llm_options_list(const HardwareProbe&);
Result<OrderedJson> get_hardware_profile(const HardwareProbe&);

} // namespace zuvo::models
