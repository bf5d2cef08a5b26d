// The running lock (zuvo-running.lock) that tells the summon listener the application is up, and the
// probe that reads such a lock. Safe from any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include "common/clock.h"
#include "common/file_io.h"
#include "common/result.h"
#include "listener/listener_stop.h"

namespace zuvo::listener {

inline constexpr const char* k_running_lock = "zuvo-running.lock";
inline constexpr const char* k_listener_lock = "summon-listener.lock";

// Takes zuvo-running.lock in the application data folder for the life of the process: up to 40
// attempts 25 ms apart while it is busy; one that a process of another user holds
// (held_by_another_user) is replaced by a new file (replace_lock_file) and that one is taken. Never
// fails; problems are warnings.
// Answers whether the lock is held now.
bool take_running_lock(const Clock& clock = Clock::real());
// The same on a given folder (tests).
bool take_running_lock_in(const std::filesystem::path& folder, const Clock& clock = Clock::real());

// True only when another process holds the lock at `path` (a shared, non-blocking flock would block).
// A missing file is created (0600) by the probe and counts as free.
bool is_lock_held(const std::filesystem::path& path);

// Opens the lock file at `path` for reading and writing, made 0600 when missing.
Result<UniqueFd> open_lock_file(const std::filesystem::path& path);

// Puts a new, empty lock file (0600) in the place of the one at `path`, for one that a process of
// another user holds: that process keeps a lock on a file nobody looks at any more.
// "cannot replace {path}: {why}".
Result<void> replace_lock_file(const std::filesystem::path& path);

// Whether a process of another user holds a flock on the file open at `fd` and none of this user's
// holds it exclusively: the one case in which a lock file is replaced (replace_lock_file). A lock that
// is busy for a moment only (a probe of ours, a holder that has just let go) is neither this user's
// nor another's.
bool held_by_another_user(int fd);

// The running application as the listener sees it, ten times a second: whether a process of this
// user holds the lock at `path`. A lock that only another user's process holds counts as free: that
// is not this user's Zuvo. The file stays open between probes and is opened again once it was deleted
// or replaced; the holder found is remembered, so that asking again looks at its one descriptor only.
// Not thread-safe.
class LockProbe {
public:
    explicit LockProbe(std::filesystem::path path) : m_path(std::move(path)) {}
    bool held();

private:
    std::filesystem::path m_path;
    UniqueFd m_fd;
    std::optional<FlockHolder> m_holder;
    int m_foreign_passes = 0; // probes left before a lock of nobody of ours is looked into again
};

} // namespace zuvo::listener
