// The system package that installed a file, as the package manager tells it. Any thread; it runs the
// package manager's query program and waits for it.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace zuvo::platform {

// The installed package that owns `file` ("zuvo"), or nothing when no package or several do, or the
// package manager cannot be asked (logged when the query itself failed). The query ends at `time_limit`.
std::optional<std::string> owning_package(const std::filesystem::path& file,
    std::chrono::milliseconds time_limit = std::chrono::seconds(10));

} // namespace zuvo::platform
