// setup_app: runs once on the UI thread when the loop is ready and turns the bare application into
// the running assistant. Its steps are listed in order in setup_app.cpp.
#pragma once

#include <functional>
#include <vector>

#include "common/result.h"
#include "desktop/app.h"
#include "settings/settings.h"

namespace zuvo::lib {

// What the steps hand on to each other.
struct SetupContext {
    settings::Settings settings; // as loaded and sanitised
};

struct SetupStep {
    const char* name;
    // A failure ends setup (and the process, "Failed to setup app: ..."); steps whose failures must
    // not stop the start log a warning and succeed.
    std::function<Result<void>(desktop::App&, SetupContext&)> run;
};

// The steps in the order they run.
std::vector<SetupStep> setup_steps();

Result<void> setup_app(desktop::App&);

} // namespace zuvo::lib
