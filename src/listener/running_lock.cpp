// The running lock: an exclusive flock on a file that is never closed, so that it ends with the process.
#include "listener/running_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "common/app_paths.h"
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
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) {
            log::warn(k_target, "summon listener: cannot lock {}: {}", path.string(), std::strerror(errno));
            return false;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            std::lock_guard lock(g_lock_mutex);
            if (g_lock_fd >= 0) {
                ::close(fd); // already held by this process
                return true;
            }
            g_lock_fd = fd;
            return true;
        }
        int err = errno;
        if (err == EWOULDBLOCK && held_here(fd)) {
            ::close(fd);
            return true;
        }
        ::close(fd);
        if (err != EWOULDBLOCK) {
            log::warn(k_target, "summon listener: cannot lock {}: {}", path.string(), std::strerror(err));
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

bool is_lock_held(const std::filesystem::path& path)
{
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd); // closing drops our shared probe lock
    return held;
}

} // namespace zuvo::listener
