// The system's error text as the system's own messages show it: "No such file or directory (os error 2)".
#pragma once

#include <cstring>
#include <string>

#include "common/format.h"
#include "common/result.h"

namespace zuvo {

inline std::string os_error_text(int err) { return zuvo::format("{} (os error {})", std::strerror(err), err); }
inline Error os_error(int err) { return Error(os_error_text(err), err); }

} // namespace zuvo
