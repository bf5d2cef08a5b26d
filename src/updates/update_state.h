// UpdateState: the installer download's cancel flag and the ready installer's path.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

namespace zuvo::updates {

struct UpdateState {
    std::mutex cancel_mutex;
    std::shared_ptr<std::atomic<bool>> cancel;
    std::mutex installer_mutex;
    std::optional<std::filesystem::path> installer;
};

} // namespace zuvo::updates
