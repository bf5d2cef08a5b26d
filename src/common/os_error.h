// The system's error text as the system's own messages show it: "No such file or directory (os error 2)".
#pragma once

#include <cstring>
#include <string>

#include "common/format.h"
#include "common/result.h"

namespace zuvo {

inline std::string os_error_text(int err) { return zuvo::format("{} (os error {})", std::strerror(err), err); }
inline Error os_error(int err) { return Error(os_error_text(err), err); }
// The system's text for an error that carries an errno, else the error's own text.
inline std::string system_error_text(const Error& e) { return e.code > 0 ? os_error_text(e.code) : e.text; }

} // namespace zuvo
