// The listener's stop through /proc/PID/fd and fdinfo, which list each open file description with the
// flock it holds and the pid that took it.
#include "listener/listener_stop.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <vector>

#include "common/file_io.h"
#include "common/format.h"
#include "listener/running_lock.h"

namespace zuvo::listener {

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& path) { return read_file(path).value_or(""); }

bool started_as_listener(pid_t pid)
{
    std::string cmdline = read_all(fs::path("/proc") / std::to_string(pid) / "cmdline");
    std::size_t start = 0;
    bool first = true;
    while (start < cmdline.size()) {
        std::size_t end = cmdline.find('\0', start);
        if (end == std::string::npos)
            end = cmdline.size();
        if (!first && cmdline.compare(start, end - start, "--summon-listener") == 0)
            return true;
        first = false;
        start = end + 1;
    }
    return false;
}

// The owner of process `pid` (its /proc folder's), if it still runs.
std::optional<uid_t> owner_of(pid_t pid)
{
    struct stat proc {};
    if (::stat((fs::path("/proc") / std::to_string(pid)).c_str(), &proc) != 0)
        return std::nullopt;
    return proc.st_uid;
}

// A process of this user started with --summon-listener: the only kind ever signalled.
bool is_our_listener(pid_t pid) { return owner_of(pid) == ::getuid() && started_as_listener(pid); }

// The processes listed in /proc.
std::vector<pid_t> all_processes()
{
    std::vector<pid_t> found;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.empty() && name.size() < 10 && name.find_first_not_of("0123456789") == std::string::npos)
            found.push_back(pid_t(std::stol(name)));
    }
    return found;
}

// The "ino:" line of an fdinfo text (Linux 5.14 and later), or nothing where it is not given.
std::optional<ino_t> fdinfo_inode(std::string_view fdinfo)
{
    std::istringstream lines {std::string(fdinfo)};
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("ino:"))
            continue;
        char* end = nullptr;
        unsigned long long inode = std::strtoull(line.c_str() + 4, &end, 10);
        if (end != line.c_str() + 4)
            return ino_t(inode);
    }
    return std::nullopt;
}

// Calls `found` with each descriptor (its number, as in /proc/PID/fd) by which process `pid` has the file
// open, until it answers true; answers whether it did.
bool open_descriptions(pid_t pid, const FileId& file, const std::function<bool(const std::string&)>& found)
{
    const fs::path proc = fs::path("/proc") / std::to_string(pid);
    std::error_code ec;
    for (fs::directory_iterator fd(proc / "fd", ec), end; !ec && fd != end; fd.increment(ec)) {
        // fdinfo names the inode without touching the file: only a likely match is looked at, so a
        // descriptor on a hung network mount cannot stall the search.
        auto info = read_file(proc / "fdinfo" / fd->path().filename(), 64 * 1024);
        if (auto inode = info.ok() ? fdinfo_inode(*info) : std::nullopt; inode && *inode != file.inode)
            continue;
        if (file_id(fd->path()) == file && found(fd->path().filename().string()))
            return true;
    }
    return false;
}

} // namespace

std::optional<pid_t> fdinfo_flock_holder(std::string_view fdinfo)
{
    std::istringstream lines {std::string(fdinfo)};
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string word; words >> word;)
            w.push_back(word);
        // "lock:  1: FLOCK  ADVISORY  WRITE 2034 00:2c:1234 0 EOF": a lock of this very description.
        if (w.size() < 7 || w[0] != "lock:" || w[2] != "FLOCK" || w[4] != "WRITE")
            continue;
        char* end = nullptr;
        long pid = std::strtol(w[5].c_str(), &end, 10);
        if (end && *end == '\0' && pid > 0)
            return pid_t(pid);
    }
    return std::nullopt;
}

Result<std::optional<pid_t>> summon_listener_holding(const fs::path& lock)
{
    struct stat st {};
    if (::stat(lock.c_str(), &st) != 0)
        return Error(zuvo::format("cannot examine {}: {}", lock.string(), std::strerror(errno)));
    if (!is_lock_held(lock))
        return std::optional<pid_t>();
    const FileId file {st.st_dev, st.st_ino};
    auto pid = flock_holder(file);
    // Another user's process, which cannot be looked into, or one that is not this user's.
    if (!pid || owner_of(*pid) != ::getuid())
        return Error(zuvo::format("{} is held by {}", lock.string(), flock_holder_words(file)));
    if (!is_our_listener(*pid))
        return Error(zuvo::format("process {} is not our summon listener", *pid));
    return pid;
}

std::optional<FileId> file_id(const fs::path& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return FileId {st.st_dev, st.st_ino};
}

bool runs_program(pid_t pid, const fs::path& program)
{
    auto running = file_id(fs::path("/proc") / std::to_string(pid) / "exe");
    return running && running == file_id(program);
}

namespace {

// The taker of the flock, else a process that shares its description; with `own_only`, among this
// user's processes.
std::optional<FlockHolder> find_flock_holder(const FileId& file, bool own_only)
{
    std::optional<FlockHolder> sharer;
    for (pid_t pid : all_processes()) {
        if (own_only && owner_of(pid) != ::getuid())
            continue;
        std::optional<pid_t> taker;
        std::string through;
        open_descriptions(pid, file, [&](const std::string& fd) {
            // Bounded: one description holds one flock, and its text is a few lines.
            auto info = read_file(fs::path("/proc") / std::to_string(pid) / "fdinfo" / fd, 64 * 1024);
            taker = info.ok() ? fdinfo_flock_holder(*info) : std::nullopt;
            // Still the file once read: the descriptor was not closed and reused for another meanwhile.
            if (taker && file_id(fs::path("/proc") / std::to_string(pid) / "fd" / fd) != file)
                taker.reset();
            through = fd;
            return taker.has_value();
        });
        if (taker && *taker == pid)
            return FlockHolder {pid, through};
        if (taker && !sharer) // inherited by a process that did not take it
            sharer = FlockHolder {pid, through};
    }
    return sharer;
}

// The pids that /proc/locks gives for flocks on an inode of this number (exclusive ones only, or both
// kinds), holders only, not processes waiting. The device it gives is not stat()'s on every file
// system, so only the inode is compared.
std::vector<pid_t> listed_flock_holders(const FileId& file, bool exclusive_only)
{
    std::vector<pid_t> found;
    auto text = read_file("/proc/locks", 4 * 1024 * 1024);
    if (!text.ok())
        return found;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
        // "1: FLOCK  ADVISORY  WRITE 2034 00:2c:1234 0 EOF"; a waiter's line reads "1: -> FLOCK ..."
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string word; words >> word;)
            w.push_back(word);
        if (w.size() < 6 || w[1] != "FLOCK" || (w[3] != "WRITE" && (exclusive_only || w[3] != "READ")))
            continue;
        auto colon = w[5].rfind(':');
        if (colon == std::string::npos || w[5].substr(colon + 1) != std::to_string(file.inode))
            continue;
        char* end = nullptr;
        long pid = std::strtol(w[4].c_str(), &end, 10);
        if (end && *end == '\0' && pid > 0)
            found.push_back(pid_t(pid));
    }
    return found;
}

// The pid that /proc/locks gives for an exclusive flock on an inode of this number: for words.
std::optional<pid_t> listed_flock_holder(const FileId& file)
{
    auto found = listed_flock_holders(file, true);
    return found.empty() ? std::nullopt : std::optional<pid_t>(found.front());
}

std::string user_words(uid_t uid)
{
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name)
        return zuvo::format("user {}", found->pw_name);
    return zuvo::format("user {}", uid);
}

} // namespace

std::optional<FlockHolder> own_flock_holder(const FileId& file) { return find_flock_holder(file, true); }

std::optional<pid_t> other_users_flock_holder(const FileId& file)
{
    for (pid_t pid : listed_flock_holders(file, false)) {
        // One that cannot be seen is not ours (this user's processes are always visible to it): another
        // user's behind hidepid, or one that has just ended.
        if (auto owner = owner_of(pid); !owner || *owner != ::getuid())
            return pid;
    }
    return std::nullopt;
}

bool still_holds(const FlockHolder& holder, const FileId& file)
{
    // Two stat calls and no descriptor of our own: the caller has just seen the lock taken, and the
    // holder still has the file open through the descriptor that holds it.
    const fs::path proc = fs::path("/proc") / std::to_string(holder.pid);
    return owner_of(holder.pid) == ::getuid() && file_id(proc / "fd" / holder.fd) == file;
}

std::string flock_holder_words(const FileId& file)
{
    auto pid = flock_holder(file);
    if (!pid)
        pid = listed_flock_holder(file);
    if (!pid)
        pid = other_users_flock_holder(file); // a shared lock
    auto owner = pid ? owner_of(*pid) : std::nullopt;
    if (!owner)
        return "a process of another user";
    std::string name = read_all(fs::path("/proc") / std::to_string(*pid) / "comm");
    while (!name.empty() && (name.back() == '\n' || name.back() == ' '))
        name.pop_back();
    std::string process = name.empty() ? zuvo::format("process {}", *pid) : zuvo::format("process {} ({})", *pid, name);
    if (*owner == ::getuid())
        return process;
    return zuvo::format("{} of {}", process, user_words(*owner));
}

std::optional<pid_t> flock_holder(const FileId& file)
{
    auto holder = find_flock_holder(file, false);
    return holder ? std::optional<pid_t>(holder->pid) : std::nullopt;
}

bool has_open(pid_t pid, const FileId& file)
{
    return open_descriptions(pid, file, [](const std::string&) { return true; });
}

std::vector<pid_t> listeners_with_open(const FileId& file)
{
    std::vector<pid_t> found;
    for (pid_t pid : all_processes())
        if (pid != ::getpid() && is_our_listener(pid) && has_open(pid, file))
            found.push_back(pid);
    return found;
}

Result<void> stop_summon_listener(const fs::path& lock, std::chrono::milliseconds wait, const Clock& clock)
{
    auto lock_file = file_id(lock);
    if (!lock_file)
        return Error(zuvo::format("cannot examine {}: {}", lock.string(), std::strerror(errno)));
    // Besides the holder, every listener with the file open: one that handed over its lock to a new
    // program that has not taken it yet ends that program when it is stopped.
    std::set<pid_t> signalled;
    const auto deadline = clock.now() + wait;
    for (bool first = true;; first = false) {
        auto holder = summon_listener_holding(lock);
        // A lock that no process of this user holds (another user's process has it) is none of ours to stop.
        if (!holder.ok()) {
            if (auto file = file_id(lock); file && is_lock_held(lock) && !own_flock_holder(*file))
                holder = std::optional<pid_t>();
        }
        if (!holder.ok() && (first || clock.now() >= deadline))
            return holder.error();
        if (!holder.ok()) { // a holder that ended between the probe and the look for it
            clock.sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        std::vector<pid_t> running = listeners_with_open(*lock_file);
        if (*holder)
            running.push_back(**holder);
        if (running.empty())
            return success();
        for (pid_t pid : running) {
            if (signalled.insert(pid).second && ::kill(pid, SIGTERM) != 0 && errno != ESRCH)
                return Error(zuvo::format("cannot stop process {}: {}", pid, std::strerror(errno)));
        }
        if (clock.now() >= deadline)
            return Error(zuvo::format("the summon listener did not stop within {} seconds", wait.count() / 1000));
        clock.sleep_for(std::chrono::milliseconds(20));
    }
}

} // namespace zuvo::listener
