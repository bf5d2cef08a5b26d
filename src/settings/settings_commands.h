// Settings commands: get_settings and set_settings, with the chord test and the announcement that
// reset_everything shares. Thread affinity: UI thread (the commands run there).
#pragma once

#include <functional>
#include <vector>

#include "common/result.h"
#include "desktop/app.h"
#include "desktop/commands.h"
#include "settings/settings.h"

namespace zuvo::settings {

// How the summon follows a new `summon` section; the summon module provides it (a managed state,
// so that this module needs nothing above it). Without one, there is nothing to apply.
struct SummonPort {
    std::function<Result<void>(desktop::App&, const Summon&, bool allow_prompt)> apply;
};

// Applies `summon` through the registered port (success when none is registered).
Result<void> apply_summon(desktop::App&, const Summon&, bool allow_prompt);

// The chord test of set_settings: it must parse and name at least one modifier.
Result<void> validate_chord(const std::string& chord);

// Sends settings:changed with the record to every window.
void announce_settings(desktop::App&, const Settings&);

std::vector<desktop::CommandSpec> commands();

} // namespace zuvo::settings
