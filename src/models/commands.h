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

// select_model_tier, llm_options_list and get_hardware_profile.
std::vector<desktop::CommandSpec> commands();

// The command bodies over an explicit probe and settings choice, for tests.
// `model_id` reads the settings' own language model; it is asked only when a tier fits.
Result<OrderedJson> select_model_tier(const ProbeSources&, const std::function<std::optional<std::string>()>& model_id);
Result<OrderedJson> llm_options_list(const ProbeSources&);
Result<OrderedJson> get_hardware_profile(const ProbeSources&);

} // namespace zuvo::models
