// The system's error text as the system's own messages show it: "No such file or directory (os error 2)",
// and the one form of a failed file operation, which names its file.
#pragma once

#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/format.h"
#include "common/result.h"

namespace zuvo {

inline std::string os_error_text(int err) { return zuvo::format("{} (os error {})", std::strerror(err), err); }
inline Error os_error(int err) { return Error(os_error_text(err), err); }
// "cannot {what} {path}: {system text}" ("cannot create /d/models: Read-only file system (os error 30)").
inline std::string path_error_text(std::string_view what, const std::filesystem::path& path, int err)
{
    return zuvo::format("cannot {} {}: {}", what, path.string(), os_error_text(err));
}
// That text for an error that carries an errno, else the error's own text.
inline std::string path_error_text(std::string_view what, const std::filesystem::path& path, const Error& e)
{
    return e.code > 0 ? path_error_text(what, path, e.code) : e.text;
}
inline Error path_error(std::string_view what, const std::filesystem::path& path, int err) { return Error(path_error_text(what, path, err), err); }

} // namespace zuvo
