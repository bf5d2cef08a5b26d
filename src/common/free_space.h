// Free disk space for an unprivileged user (statvfs). Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "common/result.h"

namespace zuvo {

// Bytes available to an unprivileged user on the file system holding `path` (which must exist).
Result<std::uint64_t> free_space(const std::filesystem::path& path);

using FreeSpaceQuery = std::function<Result<std::uint64_t>(const std::filesystem::path&)>;

} // namespace zuvo
