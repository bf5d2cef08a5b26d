// list_models (main thread), download_model (a task whose body is the install worker) and
// cancel_download (main thread), over DownloadState.
#pragma once

#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "desktop/commands.h"

namespace zuvo::models {

std::vector<desktop::CommandSpec> download_commands();

// The catalogue with each model's "installed" state, for list_models.
Result<OrderedJson> list_models();

} // namespace zuvo::models
