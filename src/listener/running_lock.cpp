// The running lock: an exclusive flock on a file that is never closed, so that it ends with the process.
#include "listener/running_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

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

// How many times a try starts over with a file that was replaced under it.
constexpr int k_rounds = 8;
// Probes (ten a second) between two looks for a holder of ours while only others hold a lock that the
// lock list does not show.
constexpr int k_foreign_probes = 100;

std::optional<FileId> descriptor_file(int fd)
{
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? std::optional<FileId>(FileId {st.st_dev, st.st_ino}) : std::nullopt;
}

// This process's turn among the ones of this user that try a lock in `folder`: a flock on the folder,
// held while the descriptor is open. A folder that cannot be locked (a network file system's) or stays
// busy past the wait (a stopped process of ours) gives the try without a turn.
UniqueFd take_turn(const std::filesystem::path& folder, std::chrono::milliseconds wait)
{
    auto fd = open_fd(folder, O_RDONLY | O_DIRECTORY);
    if (!fd.ok())
        return {};
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
        if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= deadline)
            return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return std::move(fd).value();
}

} // namespace

bool take_running_lock_in(const std::filesystem::path& folder, const Clock& clock)
{
    auto path = folder / k_running_lock;
    {
        std::lock_guard lock(g_lock_mutex);
        if (g_lock_fd >= 0 && file_id(path) == descriptor_file(g_lock_fd))
            return true; // already held by this process
    }
    std::optional<FileId> ours_holds; // a file found held by a process of this user: it is waited for
    // A turn not given once (a stopped process of ours keeps it) is not waited for again at every attempt.
    auto turn_wait = k_lock_turn_wait;
    for (int attempt = 1; attempt <= 40; ++attempt) {
        auto tried = try_lock_file(path, [&](const std::string& holder) {
            log::warn(k_target, "{} is held by {}, not by this user's Zuvo; a new lock file takes its place", path.string(), holder);
        }, ours_holds, turn_wait);
        if (tried.without_turn)
            turn_wait = std::chrono::milliseconds(0);
        switch (tried.outcome) {
        case LockTry::Outcome::Taken: {
            std::lock_guard lock(g_lock_mutex);
            if (g_lock_fd < 0)
                g_lock_fd = tried.fd.release(); // else already held by this process
            return true;
        }
        case LockTry::Outcome::Failed: log::warn(k_target, "summon listener: {}", tried.error.text); return false;
        case LockTry::Outcome::Busy:
            if (tried.busy_with_ours)
                ours_holds = tried.busy_file;
            break;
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

LockTry try_lock_file(const std::filesystem::path& path, const std::function<void(const std::string&)>& replacing,
                      const std::optional<FileId>& ours_holds, std::chrono::milliseconds turn_wait)
{
    LockTry tried;
    const UniqueFd turn = take_turn(path.parent_path(), turn_wait);
    tried.without_turn = !turn.valid();
    for (int round = 1; round <= k_rounds; ++round) {
        auto fd = open_lock_file(path);
        if (!fd.ok()) {
            tried.outcome = LockTry::Outcome::Failed;
            tried.error = Error(path_error_text("open", path, fd.error()), fd.error().code);
            return tried;
        }
        const auto file = descriptor_file(fd->get());
        if (::flock(fd->get(), LOCK_EX | LOCK_NB) == 0) {
            // A file that another try put a new one in place of since it was opened is nobody's lock.
            if (!file || file_id(path) != file)
                continue;
            tried.outcome = LockTry::Outcome::Taken;
            tried.fd = std::move(fd).value();
            return tried;
        }
        if (errno != EWOULDBLOCK) {
            tried.outcome = LockTry::Outcome::Failed;
            tried.error = path_error("lock", path, errno);
            return tried;
        }
        tried.outcome = LockTry::Outcome::Busy;
        tried.busy_file = file;
        if (!file)
            return tried;
        // One look at who holds it: this user's process, else (and only then) another user's.
        if (file == ours_holds || own_flock_holder(*file)) {
            tried.busy_with_ours = true;
            return tried;
        }
        if (!other_users_flock_holder(fd->get()))
            return tried; // busy for a moment only: a probe of ours, a holder that has just let go
        // Not this user's: nothing to wait for.
        replacing(flock_holder_words(fd->get()));
        if (auto replaced = replace_lock_file(path); !replaced.ok()) {
            tried.outcome = LockTry::Outcome::Failed;
            tried.error = replaced.error();
            return tried;
        }
    }
    // Replaced under it again and again: busy for now.
    tried.outcome = LockTry::Outcome::Busy;
    tried.busy_with_ours = false;
    return tried;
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
        m_listed = listed_file(m_fd.get());
        m_holder.reset();
        m_foreign.reset();
        if (::fstat(m_fd.get(), &st) != 0)
            return false;
    }
    if (::flock(m_fd.get(), LOCK_SH | LOCK_NB) == 0) {
        (void)::flock(m_fd.get(), LOCK_UN);
        m_holder.reset();
        m_foreign.reset();
        return false;
    }
    if (errno != EWOULDBLOCK)
        return false;
    const FileId file {st.st_dev, st.st_ino};
    if (m_holder && still_holds(*m_holder, file))
        return true;
    m_holder.reset();
    // Held by nobody of ours: a look through every process of ours is dear (as root, every process), so
    // it is taken again only once the lock list gives other holders (one of ours may have taken the file
    // as the other let it go), or every ten seconds where the list does not show the lock.
    auto holders = m_listed ? listed_flock_holders(*m_listed, false) : std::vector<pid_t>();
    if (m_foreign && !holders.empty() && holders == *m_foreign)
        return false;
    if (m_foreign && holders.empty() && m_foreign_passes > 0) {
        --m_foreign_passes;
        return false;
    }
    m_holder = own_flock_holder(file);
    m_foreign = m_holder ? std::nullopt : std::optional(std::move(holders));
    m_foreign_passes = k_foreign_probes;
    return m_holder.has_value();
}

} // namespace zuvo::listener
