// The listener's stop through /proc/PID/fd and fdinfo, which list each open file description with the
// flock it holds and the pid that took it.
#include "listener/listener_stop.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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

// The number of an fdinfo text's "{key}:" line ("ino:" is there from Linux 5.14 on).
std::optional<unsigned long long> fdinfo_number(std::string_view fdinfo, std::string_view key)
{
    std::istringstream lines {std::string(fdinfo)};
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':')
            continue;
        char* end = nullptr;
        unsigned long long value = std::strtoull(line.c_str() + key.size() + 1, &end, 10);
        if (end != line.c_str() + key.size() + 1)
            return value;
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
        if (auto inode = info.ok() ? fdinfo_number(*info, "ino") : std::nullopt; inode && *inode != file.inode)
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
    if (!pid || owner_of(*pid) != ::getuid()) {
        auto opened = open_fd(lock, O_PATH);
        return Error(zuvo::format("{} is held by {}", lock.string(), opened.ok() ? flock_holder_words(opened->get()) : "another process"));
    }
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

// The pid that /proc/locks gives for an exclusive flock on the file: for words.
std::optional<pid_t> listed_flock_holder(const ListedFile& file)
{
    auto found = listed_flock_holders(file, true);
    return found.empty() ? std::nullopt : std::optional<pid_t>(found.front());
}

// The device of mount `id` as /proc/self/mountinfo gives it ("36 35 98:0 / /home ...").
std::optional<dev_t> mount_device(unsigned long long id)
{
    auto text = read_file("/proc/self/mountinfo", 16 * 1024 * 1024);
    if (!text.ok())
        return std::nullopt;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        unsigned long long mount = 0, parent = 0;
        unsigned major = 0, minor = 0;
        char colon = 0;
        if (words >> mount >> parent >> major >> colon >> minor && colon == ':' && mount == id)
            return makedev(major, minor);
    }
    return std::nullopt;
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

std::optional<ListedFile> listed_file(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return std::nullopt;
    auto info = read_file(fs::path("/proc/self/fdinfo") / std::to_string(fd), 64 * 1024);
    auto mount = info.ok() ? fdinfo_number(*info, "mnt_id") : std::nullopt;
    auto device = mount ? mount_device(*mount) : std::nullopt;
    return ListedFile {device.value_or(st.st_dev), st.st_ino};
}

std::vector<pid_t> listed_flock_holders(std::string_view locks, const ListedFile& file, bool exclusive_only)
{
    std::vector<pid_t> found;
    std::istringstream lines {std::string(locks)};
    for (std::string line; std::getline(lines, line);) {
        // "1: FLOCK  ADVISORY  WRITE 2034 00:2c:1234 0 EOF" (device and inode in hexadecimal and decimal);
        // a waiter's line reads "1: -> FLOCK ..."
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string word; words >> word;)
            w.push_back(word);
        if (w.size() < 6 || w[1] != "FLOCK" || (w[3] != "WRITE" && (exclusive_only || w[3] != "READ")))
            continue;
        unsigned major = 0, minor = 0;
        unsigned long long inode = 0;
        char tail = 0;
        if (std::sscanf(w[5].c_str(), "%x:%x:%llu%c", &major, &minor, &inode, &tail) != 3 || makedev(major, minor) != file.device
            || inode != file.inode)
            continue;
        char* end = nullptr;
        long pid = std::strtol(w[4].c_str(), &end, 10);
        if (end && *end == '\0' && pid > 0)
            found.push_back(pid_t(pid));
    }
    return found;
}

std::vector<pid_t> listed_flock_holders(const ListedFile& file, bool exclusive_only)
{
    auto text = read_file("/proc/locks", 4 * 1024 * 1024);
    return text.ok() ? listed_flock_holders(*text, file, exclusive_only) : std::vector<pid_t>();
}

std::optional<pid_t> other_users_flock_holder(int fd)
{
    auto file = listed_file(fd);
    if (!file)
        return std::nullopt;
    for (pid_t pid : listed_flock_holders(*file, false)) {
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

std::string flock_holder_words(int fd)
{
    struct stat st {};
    std::optional<pid_t> pid;
    if (::fstat(fd, &st) == 0)
        pid = flock_holder(FileId {st.st_dev, st.st_ino});
    if (auto listed = pid ? std::nullopt : listed_file(fd))
        pid = listed_flock_holder(*listed);
    if (!pid)
        pid = other_users_flock_holder(fd); // a shared lock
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
