// Word-list commands: get_vocabulary, set_vocabulary, add_vocabulary, vocabulary_import, vocabulary_export.
#pragma once

#include <vector>

#include "desktop/commands.h"

namespace zuvo::vocabulary {

std::vector<desktop::CommandSpec> commands();

} // namespace zuvo::vocabulary
