// The speech library's identity check, made before the first recogniser is created. Any thread.
#pragma once

#include <string_view>

#include "common/result.h"

namespace zuvo::stt {

// Compares a library identity with the one our declarations were measured on.
Result<void> check_library_identity(std::string_view version, std::string_view git_sha);

// The check against the loaded library, asked once per process and remembered.
Result<void> check_library();

} // namespace zuvo::stt
