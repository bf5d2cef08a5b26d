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

// Checks again, empties `updates_dir` as the start does (an installer handed over in the last day
// stays) and downloads the installer into it; its path, or the text.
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
// of a running download, "error": the failure that ended the last download, in the event only, or
// once the installer that was ready has gone from its folder, "The downloaded update is no longer
// there. Please download it again." with the release it was of in "update"}.
OrderedJson update_state_json(UpdateState& state, const std::optional<std::string>& error = std::nullopt);

// How long an installer handed to the package installer is kept for it.
inline constexpr auto k_handed_over_kept = std::chrono::hours(24);
// Beside an installer handed over: "<installer>.handed-over", its time that of the hand-over.
inline constexpr const char* k_handed_over_suffix = ".handed-over";

// The updates folder of an earlier run goes at start, unless it holds an installer handed over in the
// last day: that one stays with its mark (the package installer may not have read it yet), and the
// rest of the folder (older installers, downloads cut short) goes. A mark more than a day in the
// future (a clock set back) counts as old. A link or a file in the folder's place goes itself.
void clear_updates_folder();

// Ends a download in `state`: the installer it left (if any) ready with the release it loads, and
// only then the download counted as ended, so a page that asks in between sees the download and then
// the installer, never neither.
void end_download(UpdateState& state, const Result<std::filesystem::path>& installer);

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
