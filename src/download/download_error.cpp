// The download failures' texts.
#include "download/download_error.h"

#include <cerrno>

#include "common/format.h"
#include "common/os_error.h"

namespace zuvo::download {

namespace {

// Builds the download errors, keeping the kind as a number in `code` and the full sentence in
// `text`. The maker functions come through here, and the readers further down cast `code` back to
// the kind to choose what to show. Two sentences depend on more than the stored text: the
// disk-full one is rebuilt for the next try, and the corrupted one is also searched for its
// digest.
Error of(DownloadErrorKind kind, std::string text) { return Error(std::move(text), static_cast<int>(kind)); }

// Bytes as whole decimal megabytes, ties to even, whatever the locale.
std::string megabytes(std::uint64_t bytes) { return fixed_decimals(static_cast<double>(bytes) / 1'000'000.0, 0); }

// The disk-full sentence, by what the next try does with the partial file.
std::string disk_full_text(NextTry next)
{
    return zuvo::format("Download failed: The disk is full. Free some space and try again; the download {}.",
                        next == NextTry::Resumes ? "continues where it stopped" : "starts over");
}

} // namespace

Error cancelled_error() { return of(DownloadErrorKind::Cancelled, "The download was cancelled."); }

Error not_enough_space_error(std::uint64_t needed, std::uint64_t available)
{
    return of(DownloadErrorKind::NotEnoughSpace,
              zuvo::format("Not enough free disk space: {} MB needed, {} MB available.", megabytes(needed), megabytes(available)));
}

// Shared by the function that writes the digest and the one that finds it again, so the two cannot
// drift apart.
constexpr std::string_view k_got = ", got ";

Error corrupted_error(const std::string& expected, const std::string& got)
{
    return of(DownloadErrorKind::Corrupted,
              zuvo::format("The downloaded file is corrupted (expected checksum {}{}{}). It was deleted; please try again.", expected, k_got, got));
}

std::string corrupted_digest_got(const Error& e)
{
    // Another failure's text could hold the same mark, so the kind is tested first.
    if (download_error_kind(e) != DownloadErrorKind::Corrupted)
        return "";
    auto at = e.text.find(k_got);
    if (at == std::string::npos)
        return "";
    at += k_got.size();
    // The digest runs up to the next closing parenthesis: "aa, got bb)" gives "bb". Changing the
    // punctuation after the digest in `corrupted_error` would break this.
    return e.text.substr(at, e.text.find(')', at) - at);
}

Error http_status_error(long status) { return of(DownloadErrorKind::HttpStatus, zuvo::format("The server answered with HTTP {}.", status)); }

Error failed_error(std::string_view text) { return of(DownloadErrorKind::Failed, zuvo::format("Download failed: {}", text)); }

Error file_error(std::string_view what, const std::filesystem::path& path, int err)
{
    // A full disk gets its own kind, and its text names neither the operation nor the path. Other
    // error numbers become a plain Failed with both passed on for the text.
    if (err == ENOSPC)
        return of(DownloadErrorKind::DiskFull, disk_full_text(NextTry::Resumes));
    return failed_error(path_error_text(what, path, err));
}

// The cast is unchecked, so it means something only for errors made by the functions above.
DownloadErrorKind download_error_kind(const Error& e) { return static_cast<DownloadErrorKind>(e.code); }

std::string download_error_text(const Error& e) { return e.text; }

std::string download_error_message(const Error& e, NextTry next)
{
    switch (download_error_kind(e)) {
    case DownloadErrorKind::Corrupted:
        return "The downloaded file did not match its checksum, so it was deleted. Please try again.";
    case DownloadErrorKind::DiskFull:
        // `e.text` was written for a resuming download, so it is not used here; `next` decides the
        // ending.
        return disk_full_text(next);
    default:
        return e.text;
    }
}

} // namespace zuvo::download
