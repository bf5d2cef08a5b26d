// The application's command table: one row per command, gathered from the modules.
#pragma once

#include <vector>

#include "desktop/app.h"
#include "desktop/commands.h"

namespace zuvo::lib {

// Every command of the application, in one table. A module adds its rows with one `add(...)` line.
std::vector<desktop::CommandSpec> command_table();

} // namespace zuvo::lib
