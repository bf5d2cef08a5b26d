// The setup state file: setup.json, stored and returned as the page sends it, and the simulation switch.
// Thread affinity: any thread (the commands run on the main thread).
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "desktop/commands.h"

namespace zuvo::setup {

inline constexpr std::size_t k_max_setup_state = 65'536;

// setup.json in the application data folder ("no app data directory: {}").
Result<std::filesystem::path> setup_state_path();

// The stored value; nothing when the file is missing, unreadable, not UTF-8 or not one JSON value.
std::optional<Json> read_setup_state(const std::filesystem::path&);
// Pretty-printed with sorted members; written to setup.json.tmp, flushed to disk, then renamed over setup.json.
Result<void> write_setup_state(const std::filesystem::path&, const Json& state);

// Whether ZUVO_MOCK_SETUP is exactly "1" (read anew on every call).
bool setup_mock_enabled();

std::vector<desktop::CommandSpec> commands();

} // namespace zuvo::setup
