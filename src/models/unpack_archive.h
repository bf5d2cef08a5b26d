// Unpacking a speech-model archive (.tar.bz2 / .tbz2 with libarchive, .zip with libzip) into a folder:
// regular files and folders only; unsafe paths and links refused before anything of them is written.
// Blocking; any thread; shares nothing.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "common/result.h"

namespace zuvo::models {

// Error::code of an unpacking failure.
enum class UnpackErrorKind { UnsafePath = 1, Unsupported = 2, Io = 3 };

// The Display texts: "The archive contains an unsafe path ({}); it was not extracted.",
// "Unsupported archive: {}" and "Could not extract the archive: {}".
Error unpack_error(UnpackErrorKind, const std::string& detail);

// Extracts `archive` into `destination` (created with its parents) and answers the regular files
// written, in archive order. Never removes anything: on failure earlier entries stay written.
Result<std::vector<std::filesystem::path>> unpack_archive(const std::filesystem::path& archive,
                                                          const std::filesystem::path& destination);

// The tar path rule: an empty path, a root or a ".." part could leave the destination ("." parts are fine).
bool unsafe_tar_path(std::string_view path);

// The ZIP enclosed-name rule: the relative path a stored name stands for, or nothing when refused.
std::optional<std::filesystem::path> enclosed_name(std::string_view name);

} // namespace zuvo::models
