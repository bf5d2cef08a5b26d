// Stopping the running summon listener: the holder of its lock, found through the open file descriptions
// of the lock file and checked to be our own listener, is asked to end. Safe from any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <sys/types.h>

#include "common/clock.h"
#include "common/result.h"

namespace zuvo::listener {

// The pid that took the exclusive flock which a /proc/PID/fdinfo text lists for its open file description,
// if it lists one.
std::optional<pid_t> fdinfo_flock_holder(std::string_view fdinfo);

// The listener holding `lock`: none when the lock is free; an error when its holder is not ours (same
// user, started with --summon-listener) or cannot be found, naming what holds it.
Result<std::optional<pid_t>> summon_listener_holding(const std::filesystem::path& lock);

// A file's identity (device and inode), to tell a file from one renamed into its place.
struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileId&) const = default;
};

// The identity of the file at `path` (links followed), or nothing when it cannot be looked at.
std::optional<FileId> file_id(const std::filesystem::path& path);

// Whether process `pid` runs the program file at `program` now (not one that was replaced since).
bool runs_program(pid_t pid, const std::filesystem::path& program);

// The process holding an exclusive flock on the file: one with an open file description of it whose
// fdinfo lists the lock (the one that took it, when several share the description), which also gives
// the descriptor it holds it through; /proc/locks gives a pid only. Unlike a probe, looking takes no lock of its own, which could make a listener that is taking it think
// another one runs.
std::optional<pid_t> flock_holder(const FileId& file);

// The process of this user holding an exclusive flock on the file, and the descriptor (its number in
// /proc/PID/fd) through which it holds it. Processes of other users are passed over: as root they are
// seen, otherwise they cannot be looked into at all.
struct FlockHolder {
    pid_t pid = 0;
    std::string fd;
};
std::optional<FlockHolder> own_flock_holder(const FileId& file);
// A file as /proc/locks names it: the device of its file system (the superblock's, which is not stat()'s
// on every file system: a btrfs subvolume's differs) and its inode.
struct ListedFile {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const ListedFile&) const = default;
};
// The file open at `fd` as /proc/locks names it: the device of the mount it was opened through
// (/proc/self/mountinfo), else stat()'s.
std::optional<ListedFile> listed_file(int fd);
// The pids that a /proc/locks text gives for flocks on `file` (exclusive ones only, or both kinds):
// holders, not processes waiting. Device and inode both count: an inode number alone is found on every
// file system.
std::vector<pid_t> listed_flock_holders(std::string_view locks, const ListedFile& file, bool exclusive_only);
// The same from /proc/locks itself.
std::vector<pid_t> listed_flock_holders(const ListedFile& file, bool exclusive_only);
// A process of another user holding a flock on the file open at `fd`, shared or exclusive, as /proc/locks
// lists it (where every user's locks are seen): what a lock of ours may be taken from by a new file. A
// shared probe of this user's, or a holder of ours, is never one.
std::optional<pid_t> other_users_flock_holder(int fd);
// Whether `holder`, found holding the flock on the file, still has it open through the same descriptor:
// for a probe that has just seen the lock taken and asks again and again (no descriptor is opened).
bool still_holds(const FlockHolder& holder, const FileId& file);
// Words for whoever holds an exclusive flock on the file open at `fd`, for the messages that say why a
// lock is not taken for ours: "process 1234 (zuvo) of user bob", or "a process of another user" when it
// cannot be seen (/proc/locks names its pid).
std::string flock_holder_words(int fd);

// Whether process `pid` has the file open.
bool has_open(pid_t pid, const FileId& file);

// Our listeners (same user, started with --summon-listener, this process aside) that have the file open.
std::vector<pid_t> listeners_with_open(const FileId& file);

// Sends SIGTERM to the listener holding `lock` and to every other listener with it open (one in the
// middle of a hand-over holds none), and waits up to `wait` until none is left. Nothing else is ever
// signalled: the holder must be ours (same user, started with --summon-listener).
Result<void> stop_summon_listener(const std::filesystem::path& lock, std::chrono::milliseconds wait = std::chrono::seconds(2),
                                  const Clock& clock = Clock::real());

} // namespace zuvo::listener
