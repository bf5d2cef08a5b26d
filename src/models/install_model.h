// Installing a speech model: its archive downloaded and verified into models/downloads, unpacked into
// models/<id>.extracting, made durable, renamed to models/<id> and marked with ".complete".
// install_model blocks (a worker thread).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/result.h"
#include "download/downloader.h"

namespace zuvo::models {

// Sends one event with its JSON payload text to every window.
using EmitToAll = std::function<void(const std::string& event, const std::string& payload_json)>;

// {"id", "received", "total" (null when unknown)[, "phase"]}, in this order.
std::string download_progress_json(std::string_view id, std::uint64_t received, std::optional<std::uint64_t> total,
                                   std::optional<std::string_view> phase = std::nullopt);

struct InstallOptions {
    download::DownloaderOptions downloader = download::DownloaderOptions::for_app();
    const Clock* clock = &Clock::real(); // for the progress throttle
    bool again = false;                  // install it anew even when installed
};

// Succeeds at once when the model is installed (unless `again`); otherwise downloads, verifies and
// unpacks it. An installed folder is replaced only once the new one is unpacked, so a failure keeps it.
// Fails with the system's own texts ("unsupported archive type", the download's and the unpacking's
// texts, "cannot clean {}: {}", "cannot finish install: {}", "cannot mark install complete: {}").
Result<void> install_model(const EmitToAll& emit, const std::string& id, const std::filesystem::path& models,
                           const std::string& url, const std::string& sha256, const std::atomic<bool>& cancel,
                           const InstallOptions& = {});

// Removes `path` with everything in it; absence is fine, any other failure is "cannot clean {}: {}".
Result<void> clean_path(const std::filesystem::path& path);

} // namespace zuvo::models
