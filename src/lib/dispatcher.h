// The command dispatcher: routes each page call by exact name to its command, on the main thread or as a task.
#pragma once

#include <vector>

#include "desktop/app.h"
#include "desktop/commands.h"

namespace zuvo::lib {

// Every command of the application, in one table.
std::vector<desktop::CommandSpec> command_table();

// The handler the bridge calls for each page call; `table` is replaceable for tests.
desktop::CommandHandler make_command_handler(desktop::App&, std::vector<desktop::CommandSpec> table);

} // namespace zuvo::lib
