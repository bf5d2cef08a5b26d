// reset_everything: the default settings applied, saved, held and announced, then an empty word list
// and zero token savings. Thread affinity: main thread.
#pragma once

#include <vector>

#include "common/result.h"
#include "desktop/commands.h"
#include "settings/settings.h"
#include "settings/settings_commands.h"

namespace zuvo::lib {

// The steps in order; the first failure is the answer and the later steps do not run (nothing is
// rolled back: a failed word-list save leaves the settings reset and announced).
Result<settings::Settings> reset_everything(desktop::App&, const settings::SummonApplier& apply,
                                           const settings::SummonRestorer& restore);

std::vector<desktop::CommandSpec> reset_commands(settings::SummonApplier apply, settings::SummonRestorer restore);

} // namespace zuvo::lib
