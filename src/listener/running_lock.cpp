// The running lock: an exclusive flock on a file that is never closed, so that it ends with the process.
#include "listener/running_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "common/app_paths.h"
#include "common/file_io.h"
#include "common/format.h"
#include "common/log.h"
#include "common/os_error.h"

namespace zuvo::listener {

namespace {

constexpr const char* k_target = "app_lib::listener";

std::mutex g_lock_mutex;
int g_lock_fd = -1; // the once-cell: filled at most once, never closed

// Whether `fd` is the file that the once-cell already holds locked: flock counts a second open of the
// same file in this process as another holder, so that attempt would otherwise look busy.
bool held_here(int fd)
{
    std::lock_guard lock(g_lock_mutex);
    struct stat mine {}, other {};
    return g_lock_fd >= 0 && ::fstat(g_lock_fd, &mine) == 0 && ::fstat(fd, &other) == 0 && mine.st_dev == other.st_dev
        && mine.st_ino == other.st_ino;
}

} // namespace

bool take_running_lock_in(const std::filesystem::path& folder, const Clock& clock)
{
    auto path = folder / k_running_lock;
    std::optional<FileId> ours_holds; // a file found held by a process of this user: it is waited for
    for (int attempt = 1; attempt <= 40; ++attempt) {
        auto fd = open_lock_file(path);
        if (!fd.ok()) {
            log::warn(k_target, "summon listener: cannot lock {}: {}", path.string(), fd.error_text());
            return false;
        }
        if (::flock(fd->get(), LOCK_EX | LOCK_NB) == 0) {
            std::lock_guard lock(g_lock_mutex);
            if (g_lock_fd < 0)
                g_lock_fd = fd->release(); // else already held by this process
            return true;
        }
        int err = errno;
        if (err == EWOULDBLOCK && held_here(fd->get()))
            return true;
        if (err != EWOULDBLOCK) {
            log::warn(k_target, "summon listener: cannot lock {}: {}", path.string(), errno_text(err));
            return false;
        }
        struct stat st {};
        auto file = ::fstat(fd->get(), &st) == 0 ? std::optional<FileId>(FileId {st.st_dev, st.st_ino}) : std::nullopt;
        if (file && file != ours_holds) {
            // One look at who holds it: this user's process, else (and only then) another user's.
            if (own_flock_holder(*file)) {
                ours_holds = file;
            } else if (other_users_flock_holder(*file)) {
                // Not this user's Zuvo: nothing to wait for.
                log::warn(k_target, "{} is held by {}, not by this user's Zuvo; a new lock file takes its place", path.string(),
                    flock_holder_words(*file));
                if (auto replaced = replace_lock_file(path); !replaced.ok()) {
                    log::warn(k_target, "summon listener: {}", replaced.error_text());
                    return false;
                }
                continue;
            }
        }
        clock.sleep_for(std::chrono::milliseconds(25));
    }
    log::warn(k_target, "summon listener: the running-lock stayed busy");
    return false;
}

bool take_running_lock(const Clock& clock)
{
    auto folder = ensure_app_data_dir();
    if (!folder.ok()) {
        log::warn(k_target, "summon listener: {}", folder.error_text());
        return false;
    }
    return take_running_lock_in(*folder, clock);
}

Result<UniqueFd> open_lock_file(const std::filesystem::path& path)
{
    return open_fd(path, O_RDWR | O_CREAT, k_private_file_mode);
}

Result<void> replace_lock_file(const std::filesystem::path& path)
{
    auto fresh = path;
    fresh += zuvo::format(".new-{}", ::getpid());
    ::unlink(fresh.c_str());
    auto made = open_fd(fresh, O_RDWR | O_CREAT | O_EXCL, k_private_file_mode);
    if (!made.ok())
        return path_error("replace", path, made.error().code);
    if (::rename(fresh.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(fresh.c_str());
        return path_error("replace", path, err);
    }
    return success();
}

bool held_by_another_user(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return false;
    const FileId file {st.st_dev, st.st_ino};
    return other_users_flock_holder(file).has_value() && !own_flock_holder(file).has_value();
}

namespace {

// A probe's descriptor: read and write where it may, read-only where only that is allowed.
Result<UniqueFd> open_probe(const std::filesystem::path& path)
{
    auto fd = open_lock_file(path);
    if (!fd.ok())
        fd = open_fd(path, O_RDONLY);
    return fd;
}

} // namespace

bool is_lock_held(const std::filesystem::path& path)
{
    auto fd = open_probe(path);
    if (!fd.ok())
        return false;
    // Dropping the descriptor drops our shared probe lock.
    bool held = ::flock(fd->get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    return held;
}

bool LockProbe::held()
{
    // A file that lost its last name is no longer the one the application locks.
    struct stat st {};
    if (m_fd.valid() && (::fstat(m_fd.get(), &st) != 0 || st.st_nlink == 0))
        m_fd.reset();
    if (!m_fd.valid()) {
        auto fd = open_probe(m_path);
        if (!fd.ok())
            return false;
        m_fd = std::move(*fd);
        m_holder.reset();
        m_foreign_passes = 0;
        if (::fstat(m_fd.get(), &st) != 0)
            return false;
    }
    if (::flock(m_fd.get(), LOCK_SH | LOCK_NB) == 0) {
        (void)::flock(m_fd.get(), LOCK_UN);
        m_holder.reset();
        m_foreign_passes = 0;
        return false;
    }
    if (errno != EWOULDBLOCK)
        return false;
    const FileId file {st.st_dev, st.st_ino};
    if (m_holder && still_holds(*m_holder, file))
        return true;
    m_holder.reset();
    // Held by nobody of ours: looked into again about once a second, not on every probe.
    if (m_foreign_passes > 0) {
        --m_foreign_passes;
        return false;
    }
    m_holder = own_flock_holder(file);
    if (!m_holder)
        m_foreign_passes = 9;
    return m_holder.has_value();
}

} // namespace zuvo::listener
