// The failures of a download and their fixed texts. Pure; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace zuvo::download {

// Error::code of a download's failure; Error::text is its Display text. DiskFull is the Failed of a
// disk that filled up during the transfer.
enum class DownloadErrorKind { Cancelled = 1, NotEnoughSpace, Corrupted, HttpStatus, Failed, DiskFull };

// What the caller's next try does with the partial file that a failed download keeps.
enum class NextTry { Resumes, StartsOver };

Error cancelled_error();                                            // "The download was cancelled."
Error not_enough_space_error(std::uint64_t needed, std::uint64_t available);
Error corrupted_error(const std::string& expected, const std::string& got);
Error http_status_error(long status);                               // "The server answered with HTTP {}."
Error failed_error(std::string_view text);                          // "Download failed: {}"
// The rule of file errors: ENOSPC is the disk-full sentence, anything else "cannot {what} {path}:
// {system text}" (path_error_text).
Error file_error(std::string_view what, const std::filesystem::path& path, int err);

DownloadErrorKind download_error_kind(const Error&);
// The error's Display text.
std::string download_error_text(const Error&);
// The digest a Corrupted error found (its "got" checksum); empty for any other error.
std::string corrupted_digest_got(const Error&);
// What the user reads: the Corrupted sentence, the disk-full sentence that fits the next try, else
// the Display text.
std::string download_error_message(const Error&, NextTry = NextTry::Resumes);

} // namespace zuvo::download
