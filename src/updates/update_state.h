// UpdateState: the installer download's cancel flag and the ready installer's path, each with what
// a page that opens later needs to show it. Two slots, each behind its own mutex, never held together.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "common/json.h"

namespace zuvo::updates {

struct UpdateState {
    // Downloading: the cancel flag while download_update runs, the release it loads once its check
    // has found it (the UpdateOutcome's JSON) and the bytes held so far, as last reported.
    std::mutex cancel_mutex;
    std::shared_ptr<std::atomic<bool>> cancel;
    OrderedJson loading;
    std::uint64_t received = 0;
    std::optional<std::uint64_t> total;
    // Downloaded: the installer that the last successful download left ready, and its release.
    std::mutex installer_mutex;
    std::optional<std::filesystem::path> installer;
    OrderedJson installer_release;
};

} // namespace zuvo::updates
