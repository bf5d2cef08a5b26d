// The framework's facilities as build steps: single instance, logging and the key-value stores.
// Thread affinity: UI thread, while the application is built.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "desktop/app_builder.h"
#include "desktop/single_instance.h"

namespace zuvo::desktop {

// Takes the instance lock; a later start hands `mine` to the running instance and ends its process
// with exit code 0 (1, with a line on standard error, when the running one cannot be reached).
AppBuilder::Step single_instance_facility(InstanceMessage mine, SecondInstanceHandler on_second_instance);

// Log lines to standard output and, when given, to a file that starts again at `max_bytes`. The file's
// folder is made when missing; the folder above it must be there.
AppBuilder::Step logging_facility(std::optional<std::filesystem::path> file = std::nullopt, std::uintmax_t max_bytes = 40'000);

// The key-value store files in the application data folder, as the managed state `Stores`;
// pending saves are flushed when the application exits.
AppBuilder::Step store_facility(std::chrono::milliseconds save_delay = std::chrono::milliseconds(100));

// The arguments and working directory of this process, as a later start hands them over.
InstanceMessage this_start(int argc, char** argv);

} // namespace zuvo::desktop
