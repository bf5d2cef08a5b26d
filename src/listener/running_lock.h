// The running lock (zuvo-running.lock) that tells the summon listener the application is up, and the
// probe that reads such a lock. Safe from any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>

#include "common/clock.h"
#include "common/file_io.h"
#include "common/result.h"

namespace zuvo::listener {

inline constexpr const char* k_running_lock = "zuvo-running.lock";
inline constexpr const char* k_listener_lock = "summon-listener.lock";

// Takes zuvo-running.lock in the application data folder for the life of the process: up to 40
// attempts 25 ms apart while another process holds it. Never fails; problems are warnings.
// Answers whether the lock is held now.
bool take_running_lock(const Clock& clock = Clock::real());
// The same on a given folder (tests).
bool take_running_lock_in(const std::filesystem::path& folder, const Clock& clock = Clock::real());

// True only when another process holds the lock at `path` (a shared, non-blocking flock would block).
// A missing file is created by the probe and counts as free.
bool is_lock_held(const std::filesystem::path& path);

// is_lock_held for a lock looked at again and again (the listener, ten times a second): the file stays
// open between probes, and is opened again once it was deleted or replaced. Not thread-safe.
class LockProbe {
public:
    explicit LockProbe(std::filesystem::path path) : m_path(std::move(path)) {}
    bool held();

private:
    std::filesystem::path m_path;
    UniqueFd m_fd;
};

} // namespace zuvo::listener
