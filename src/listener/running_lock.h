// The running lock (zuvo-running.lock) that tells the summon listener the application is up, and the
// probe that reads such a lock. Safe from any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/file_io.h"
#include "common/result.h"
#include "listener/listener_stop.h"

namespace zuvo::listener {

inline constexpr const char* k_running_lock = "zuvo-running.lock";
inline constexpr const char* k_listener_lock = "summon-listener.lock";

// Takes zuvo-running.lock in the application data folder for the life of the process: up to 40
// attempts (try_lock_file) 25 ms apart while it is busy. Never fails; problems are warnings.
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

// One try at an exclusive flock on the lock file at `path`, this user's processes one at a time (each
// holds a flock on the folder while it tries). A free file is taken once the path still names it. A file
// that a process of another user holds, and none of this user's, is replaced by a new one
// (replace_lock_file; `replacing` is told first, with words for its holder) and that one is tried: since
// only one process of this user looks at a time, no holder of ours ever loses its file to a new one.
struct LockTry {
    enum class Outcome { Taken, Busy, Failed };
    Outcome outcome = Outcome::Failed;
    UniqueFd fd;                     // Taken: the locked descriptor
    std::optional<FileId> busy_file; // Busy: the file found held
    bool busy_with_ours = false;     // Busy: by a process of this user, not a probe's moment
    Error error;                     // Failed: "cannot open|lock|replace {path}: {why}"
    bool without_turn = false;       // tried without a turn: the folder cannot be locked or stayed busy
};
// How long a try waits for its turn.
inline constexpr std::chrono::milliseconds k_lock_turn_wait = std::chrono::seconds(2);
// `ours_holds`: a file already found held by a process of this user, not looked into again.
// `turn_wait`: how long the turn is waited for (nothing: taken only when free at once).
LockTry try_lock_file(const std::filesystem::path& path, const std::function<void(const std::string& holder)>& replacing,
                      const std::optional<FileId>& ours_holds = std::nullopt,
                      std::chrono::milliseconds turn_wait = k_lock_turn_wait);

// The running application as the listener sees it, ten times a second: whether a process of this
// user holds the lock at `path`. A lock that only another user's process holds counts as free: that
// is not this user's Zuvo. The file stays open between probes and is opened again once it was deleted
// or replaced; the holder found is remembered, so that asking again looks at its one descriptor only.
// A lock that no process of ours holds is looked into again once /proc/locks gives other holders for
// it (every ten seconds where it shows none). Not thread-safe.
class LockProbe {
public:
    explicit LockProbe(std::filesystem::path path) : m_path(std::move(path)) {}
    bool held();

private:
    std::filesystem::path m_path;
    UniqueFd m_fd;
    std::optional<ListedFile> m_listed;
    std::optional<FlockHolder> m_holder;
    // A lock of nobody of ours: the holders /proc/locks gave at the last look for one of ours, and the
    // probes left before the next look where it gave none.
    std::optional<std::vector<pid_t>> m_foreign;
    int m_foreign_passes = 0;
};

} // namespace zuvo::listener
