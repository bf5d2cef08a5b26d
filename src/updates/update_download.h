// The update's download, its progress events, the hand-over of the installer and the release page.
// The commands run where their rows say; the rest is safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/result.h"
#include "desktop/commands.h"
#include "updates/release.h"

namespace zuvo::updates {

inline constexpr auto k_quit_delay = std::chrono::milliseconds(800);
// How long install_update waits for xdg-open before it counts a running one as opened.
inline constexpr auto k_open_wait = std::chrono::seconds(5);

// The update:progress payload.
std::string update_progress_json(std::uint64_t received, std::optional<std::uint64_t> total);

// Checks again, empties `updates_dir` and downloads the installer into it; its path, or the text.
// `found` hears the release whose installer it loads, once the check has found it.
using ProgressSink = std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;
using ReleaseSink = std::function<void(const UpdateOutcome&)>;
Result<std::filesystem::path> download_update_worker(const std::filesystem::path& updates_dir, const std::string& current,
                                                     const ProgressSink& progress, const std::atomic<bool>& cancel,
                                                     const ReleaseSink& found = {},
                                                     const ReleaseService& service = ReleaseService::for_app());

struct UpdateState;

// The get_update_state answer and the update:state payload: {"state": "idle", "downloading" or
// "ready", "update": the release loaded or ready (null while unknown), "received", "total": the bytes
// of a running download, "error": the failure that ended the last download, in the event only}.
OrderedJson update_state_json(UpdateState& state, const std::optional<std::string>& error = std::nullopt);

// The updates folder of an earlier run (an installer handed over, a download cut short) goes at start.
void remove_updates_folder();

// The program that opens files and addresses ("xdg-open", found through PATH).
inline constexpr const char* k_opener = "xdg-open";

// Hands the installer to the opener: success, or the opener still running after `wait`, counts as opened.
Result<void> open_installer(const std::filesystem::path& installer, std::chrono::milliseconds wait = k_open_wait);

// Opens `url` when it lies under the repository's pages.
Result<void> open_release_page(const std::string& url, const ReleaseService& service = ReleaseService::for_app());

// check_for_update, download_update, cancel_update_download, install_update, open_release_page,
// get_update_state.
std::vector<desktop::CommandSpec> commands();

} // namespace zuvo::updates
