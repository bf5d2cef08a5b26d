// The resumable downloader: one file over HTTPS into a destination, resumed from "<dest>.part" with
// range requests, retried after fixed waits, checked for free space, flushed and verified by SHA-256.
// Blocking: run it on a worker thread, never on the main thread. A Downloader serves one download at
// a time on one thread; the cancel flag may be set from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/free_space.h"
#include "common/http_transfer.h"
#include "common/result.h"
#include "download/content_range.h"
#include "download/download_error.h"

namespace zuvo::download {

struct DownloaderOptions {
    std::vector<std::chrono::milliseconds> retry_delays {std::chrono::seconds(2), std::chrono::seconds(5)};
    std::chrono::milliseconds connect_timeout {20'000};
    // An attempt that receives nothing for this long ends ("no data for {} seconds").
    std::chrono::milliseconds idle_limit {30'000};
    const Clock* clock = &Clock::real();
    FreeSpaceQuery free_space = zuvo::free_space;
    // For tests: added trust and host mappings (CURLOPT_CAINFO, CURLOPT_CONNECT_TO).
    std::optional<std::string> ca_file;
    std::vector<std::string> connect_to;

    // The defaults, with the CA file and host mappings of the test seam when it is in use.
    static DownloaderOptions for_app();
};

// received counts the bytes of the file on disk; total is the full size when the server told it.
using DownloadProgress = std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;

class Downloader {
public:
    const DownloaderOptions& options() const { return m_options; }
    http::Transfer& transfer() { return m_transfer; }

private:
    friend Result<Downloader> new_downloader(DownloaderOptions);
    Downloader(DownloaderOptions options, http::Transfer transfer) : m_options(std::move(options)), m_transfer(std::move(transfer)) {}
    DownloaderOptions m_options;
    http::Transfer m_transfer;
};

// Fails with `Failed` and the HTTP client's own text when no client can be built.
Result<Downloader> new_downloader(DownloaderOptions = DownloaderOptions::for_app());

// Downloads `url` to `dest`. Success: `dest` holds the whole file (verified when `sha256` is given)
// and "<dest>.part" is gone. Failures carry a DownloadErrorKind in Error::code.
Result<void> download_file(Downloader&, const std::string& url, const std::filesystem::path& dest,
                           const std::optional<std::string>& sha256, const DownloadProgress& progress,
                           const std::atomic<bool>& cancel);

// 64 lower-case hexadecimal digits of the file's SHA-256, or the system's error.
Result<std::string> sha256_file(const std::filesystem::path&);

// "<dest>.part" beside `dest`.
std::filesystem::path partial_path(const std::filesystem::path& dest);

// The last step: compare `digest` with `expected` (P removed on a mismatch), rename P to D, sync the
// folder, report (received, received).
Result<void> finish_download(const std::filesystem::path& dest, const std::filesystem::path& partial,
                             const std::optional<std::string>& expected, const std::string& digest,
                             std::uint64_t received, const DownloadProgress& progress);

} // namespace zuvo::download
