// reset_everything: the default settings applied, saved, held and announced, then an empty word list
// and zero token savings. Thread affinity: main thread.
#pragma once

#include <vector>

#include "common/result.h"
#include "desktop/commands.h"
#include "settings/settings.h"
#include "settings/settings_commands.h"

namespace zuvo::lib {

// The summon follows the defaults, then the settings, the empty word list and the zero savings are
// written as one change of the three files; only then are the defaults held and announced. A failure
// is the answer: the summon follows the held settings again and no file changes, so a refused reset
// changes nothing.
Result<settings::Settings> reset_everything(desktop::App&, const settings::SummonApplier& apply,
                                           const settings::SummonRestorer& restore);

std::vector<desktop::CommandSpec> reset_commands(settings::SummonApplier apply, settings::SummonRestorer restore);

} // namespace zuvo::lib
