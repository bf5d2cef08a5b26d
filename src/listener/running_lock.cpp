// The running lock: an exclusive flock on a file that is never closed, so that it ends with the process.
#include "listener/running_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <mutex>

#include "common/app_paths.h"
#include "common/file_io.h"
#include "common/log.h"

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
    for (int attempt = 1; attempt <= 40; ++attempt) {
        auto fd = open_fd(path, O_RDWR | O_CREAT, 0666);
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

namespace {

Result<UniqueFd> open_lock_file(const std::filesystem::path& path)
{
    auto fd = open_fd(path, O_RDWR | O_CREAT, 0666);
    if (!fd.ok())
        fd = open_fd(path, O_RDONLY);
    return fd;
}

} // namespace

bool is_lock_held(const std::filesystem::path& path)
{
    auto fd = open_lock_file(path);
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
        auto fd = open_lock_file(m_path);
        if (!fd.ok())
            return false;
        m_fd = std::move(*fd);
    }
    if (::flock(m_fd.get(), LOCK_SH | LOCK_NB) != 0)
        return errno == EWOULDBLOCK;
    (void)::flock(m_fd.get(), LOCK_UN);
    return false;
}

} // namespace zuvo::listener
