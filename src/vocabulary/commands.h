// The word-list commands: set_vocabulary, add_vocabulary (main thread), vocabulary_import and
// vocabulary_export (tasks: the file work blocks their worker, never the main thread).
#pragma once

#include <filesystem>
#include <vector>

#include "common/result.h"
#include "desktop/commands.h"
#include "vocabulary/words.h"

namespace zuvo::vocabulary {

std::vector<desktop::CommandSpec> commands();

// The command bodies, for tests and for the commands answered by the dispatcher.
Result<Words> set_vocabulary(desktop::App&, Words words);
Result<Words> add_vocabulary(desktop::App&, std::string word);
Result<Words> vocabulary_import(desktop::App&, const std::filesystem::path&);
Result<void> vocabulary_export(desktop::App&, const std::filesystem::path&);

} // namespace zuvo::vocabulary
