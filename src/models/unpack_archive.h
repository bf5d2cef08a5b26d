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
#include "models/tar_unpack.h"

namespace zuvo::models {

// Error::code of an unpacking failure.
enum class UnpackErrorKind { UnsafePath = 1, Unsupported = 2, Io = 3 };

// The Display texts: "The archive contains an unsafe path ({}); it was not extracted.",
// "Unsupported archive: {}" and "Could not extract the archive: {}".
Error unpack_error(UnpackErrorKind, const std::string& detail);

// Extracts `archive` into `destination` (created with its parents) and answers the regular files
// written, in archive order. Never removes anything: on failure earlier entries stay written. A tar is
// decoded by `bzip2_decoder` when it can be started (TarRules).
Result<std::vector<std::filesystem::path>> unpack_archive(const std::filesystem::path& archive,
                                                          const std::filesystem::path& destination,
                                                          const std::string& bzip2_decoder = k_bzip2_decoder);

// The ZIP enclosed-name rule: the relative path a stored name stands for, or nothing when refused.
std::optional<std::filesystem::path> enclosed_name(std::string_view name);

} // namespace zuvo::models
