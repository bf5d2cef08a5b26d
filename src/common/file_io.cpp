// Descriptor ownership and the read/write/replace loops every stored file goes through.
#include "common/file_io.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/format.h"

namespace zuvo {

std::string errno_text(int err)
{
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not be in `buffer`.
    return ::strerror_r(err, buffer, sizeof buffer);
}

// The number travels along with the text, so a caller can test the code without parsing the
// message.
Error errno_error(std::string_view what, int err) { return Error(format("{}: {}", what, errno_text(err)), err); }

// The descriptor held so far is closed, and the other object is left with -1, so one descriptor
// keeps one owner.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept
{
    if (this != &other)
        reset(other.release());
    return *this;
}

int UniqueFd::release()
{
    int fd = m_fd;
    m_fd = -1;
    return fd;
}

// Passing the descriptor already held leaves it open; closing it would store a dead number.
void UniqueFd::reset(int fd)
{
    if (m_fd >= 0 && m_fd != fd)
        ::close(m_fd);
    m_fd = fd;
}

// Unlike reset(), this reports a failed close. Ownership is given up first, so the number is never
// closed twice. EINTR counts as closed, because Linux has already freed the descriptor by then and
// a retry could hit a reused number. With no descriptor held it succeeds.
Result<void> UniqueFd::close()
{
    int fd = release();
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR)
        return Error(errno_text(errno), errno);
    return success();
}

// Retries when a signal interrupts the open. O_CLOEXEC keeps the descriptor out of programs
// started later. The error carries only the system's text; callers add the path.
Result<UniqueFd> open_fd(const std::filesystem::path& path, int flags, mode_t mode)
{
    for (;;) {
        int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
        if (fd >= 0)
            return UniqueFd(fd);
        if (errno != EINTR)
            return Error(errno_text(errno), errno);
    }
}

Result<std::string> read_all(int fd, std::size_t max_bytes)
{
    std::string text;
    char buffer[65536];
    for (;;) {
        std::size_t room = max_bytes - std::min(max_bytes, text.size());
        // Asks for one byte more than is allowed, to tell a full text from one that is too long.
        // With a bound of 10 and 10 bytes read, room is 0 and want is 1: end of file returns the
        // text, one more byte gives EFBIG.
        std::size_t want = room < sizeof buffer ? room + 1 : sizeof buffer;
        ssize_t n = ::read(fd, buffer, want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return Error(errno_text(errno), errno);
        if (n == 0)
            return text;
        if (static_cast<std::size_t>(n) > room)
            return Error(errno_text(EFBIG), EFBIG);
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

namespace {

Result<std::string> read_whole(const std::filesystem::path& path, std::size_t max_bytes, bool regular_only)
{
    auto cannot = [&path](std::string_view why, int code) { return Error(format("cannot read {}: {}", path.string(), why), code); };
    // Opening a pipe for reading would block until a writer appears; O_NONBLOCK lets the open
    // return so that the type check can refuse it.
    auto fd = open_fd(path, regular_only ? O_RDONLY | O_NONBLOCK : O_RDONLY);
    if (!fd.ok())
        return cannot(fd.error_text(), fd.error().code);
    struct stat st {};
    // Asks the open descriptor, not the path, so the answer concerns the very file that is read
    // below.
    if (regular_only && (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)))
        return cannot("not a regular file", EINVAL);
    // Past the bound by its size alone: refused without reading a byte.
    if (regular_only && static_cast<std::uint64_t>(st.st_size) > max_bytes)
        return cannot(errno_text(EFBIG), EFBIG);
    // The bound applies here again, because the file may grow after its size was taken.
    auto text = read_all(fd->get(), max_bytes);
    if (!text.ok())
        return cannot(text.error_text(), text.error().code);
    return text;
}

} // namespace

// Takes things other than regular files too, and their reported size may mean nothing, so the
// bound is enforced only while reading.
Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes)
{
    return read_whole(path, max_bytes, false);
}

Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes)
{
    return read_whole(path, max_bytes, true);
}

Result<void> write_all(int fd, std::string_view bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A write may take only part of the bytes: if 60 of 100 go through, the next round offers
        // the remaining 40.
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return Error(errno_text(errno), errno);
        // No progress without an error would repeat forever, so it is reported as an I/O error.
        if (n == 0)
            return Error(errno_text(EIO), EIO);
        done += static_cast<std::size_t>(n);
    }
    return success();
}

namespace {

std::filesystem::path replacement_path(const std::filesystem::path& path)
{
    auto temp = path;
    // Appends to the file name, so data.json becomes data.json.tmp in the same folder. Staying on
    // one filesystem is what lets rename replace the target in one step.
    temp += ".tmp";
    return temp;
}

} // namespace

// First half of a replacement: the new content goes to the temporary file and `path` itself is not
// touched. put_replacement() or drop_replacement() then settles it.
Result<void> write_replacement(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                               ReplaceStep* failed_step)
{
    auto fail = [failed_step](ReplaceStep step, Error error) {
        if (failed_step)
            *failed_step = step;
        return error;
    };
    // Reset at the start, so a value from an earlier call cannot pass for a failure of this one.
    if (failed_step)
        *failed_step = ReplaceStep::None;
    auto folder = path.parent_path();
    // A bare file name has no parent path and belongs to the current folder, so there is nothing
    // to create.
    if (!folder.empty()) {
        if (auto made = create_private_folders(folder); !made.ok())
            return fail(ReplaceStep::Folder, made.error());
    }
    auto temp = replacement_path(path);
    // O_TRUNC empties a temporary file left by an interrupted run. `mode` applies only when the
    // file is created.
    auto fd = open_fd(temp, O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (!fd.ok())
        return fail(ReplaceStep::Temp, Error(format("cannot write {}: {}", temp.string(), fd.error_text()), fd.error().code));
    auto written = write_all(fd->get(), bytes);
    // On disk before it takes the old file's place, so a crash never leaves an empty file there.
    if (written.ok() && ::fsync(fd->get()) != 0)
        written = Error(errno_text(errno), errno);
    // The close runs even after a failed write or sync, but its error is kept only if nothing
    // failed earlier, so the first cause is reported.
    if (auto closed = fd->close(); written.ok() && !closed.ok())
        written = closed;
    if (!written.ok()) {
        ::unlink(temp.c_str());
        return fail(ReplaceStep::Temp, Error(format("cannot write {}: {}", temp.string(), written.error_text()), written.error().code));
    }
    return success();
}

Result<void> put_replacement(const std::filesystem::path& path)
{
    auto temp = replacement_path(path);
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        // Saved at once, because the unlink below may overwrite errno.
        int err = errno;
        ::unlink(temp.c_str());
        return Error(format("cannot replace {}: {}", path.string(), errno_text(err)), err);
    }
    // The rename itself survives a crash once the folder is synced.
    auto folder = path.parent_path();
    // The new file is already in place, so a failed open or sync of the folder does not turn the
    // result into an error.
    if (auto dir = open_fd(folder.empty() ? std::filesystem::path(".") : folder, O_RDONLY | O_DIRECTORY); dir.ok())
        (void)::fsync(dir->get());
    return success();
}

void drop_replacement(const std::filesystem::path& path) { ::unlink(replacement_path(path).c_str()); }

Result<void> replace_atomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                                ReplaceStep* failed_step)
{
    // On failure this returns with `failed_step` already set by write_replacement(); only the
    // rename step remains to be recorded here.
    ZUVO_TRY(write_replacement(path, bytes, mode, failed_step));
    auto put = put_replacement(path);
    if (!put.ok() && failed_step)
        *failed_step = ReplaceStep::Rename;
    return put;
}

Result<void> create_private_folders(const std::filesystem::path& folder)
{
    auto cannot = [&folder](int err) { return Error(format("cannot create {}: {}", folder.string(), errno_text(err)), err); };
    struct stat st {};
    // An existing folder, or a link to one, is accepted with its mode unchanged; narrowing it is
    // the work of close_folder() and make_private().
    if (::stat(folder.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode) ? success() : Result<void>(cannot(ENOTDIR));
    // The missing ones from the top down, so that each is made with its parent there.
    std::vector<std::filesystem::path> missing;
    // Climbs until something exists. For /a/b/c with only /a present it collects /a/b/c, then
    // /a/b, and the reversed loop below creates /a/b first. A relative path ends at the empty
    // path.
    for (auto at = folder; !at.empty(); at = at.parent_path()) {
        if (::stat(at.c_str(), &st) == 0)
            break;
        missing.push_back(at);
        // The root is its own parent, so without this stop the climb would not end.
        if (at == at.parent_path())
            break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // EEXIST is accepted because another process may have made the folder in the meantime.
        // Whether it really is a folder is settled by the stat after the loop.
        if (::mkdir(it->c_str(), k_private_folder_mode) != 0 && errno != EEXIST)
            return cannot(errno);
    }
    if (::stat(folder.c_str(), &st) != 0)
        return cannot(errno);
    return S_ISDIR(st.st_mode) ? success() : Result<void>(cannot(ENOTDIR));
}

namespace {

// Takes the group's and others' bits from what `st` describes at `path`; a link is neither followed nor
// changed. Answers whether it had any; the first failure goes into `first`.
bool tighten(const std::filesystem::path& path, const struct stat& st, std::optional<Error>& first)
{
    if (S_ISLNK(st.st_mode) || (st.st_mode & 077) == 0)
        return false;
    // The mask keeps the owner's and the special bits: 0666 becomes 0600, and 02775 becomes 02700.
    if (::chmod(path.c_str(), st.st_mode & 07700) == 0)
        return true;
    // Only the first failure is kept and the caller goes on, so one stubborn entry does not leave
    // the rest open.
    if (!first)
        first = Error(format("cannot protect {}: {}", path.string(), errno_text(errno)), errno);
    return false;
}

Result<bool> close_folder(const std::filesystem::path& folder, std::optional<Error>& first)
{
    // The folder itself may be a link to the real one (a data folder kept on another disk).
    struct stat st {};
    // stat follows a link, so `st` describes the target and tighten() does not skip it; chmod
    // follows the link in the same way.
    if (::stat(folder.c_str(), &st) != 0)
        return Error(format("cannot protect {}: {}", folder.string(), errno_text(errno)), errno);
    if (!S_ISDIR(st.st_mode))
        return Error(format("cannot protect {}: {}", folder.string(), errno_text(ENOTDIR)), ENOTDIR);
    return tighten(folder, st, first);
}

} // namespace

Result<bool> close_folder(const std::filesystem::path& folder)
{
    std::optional<Error> first;
    auto closed = close_folder(folder, first);
    // A failed chmod sits in `first` with the result still ok; here it becomes the error, while
    // make_private() carries on with the contents.
    if (closed.ok() && first)
        return *first;
    return closed;
}

Result<bool> make_private(const std::filesystem::path& folder, const std::filesystem::path& behind)
{
    std::optional<Error> first;
    // The folder first: from then on nobody else gets in, whatever is inside. Its files are looked at
    // also when it is closed already: an earlier version still running may have written some since.
    auto closed = close_folder(folder, first);
    // Stops only when the folder is missing or is no folder; a failed chmod is held in `first` and
    // the walk still runs.
    if (!closed.ok())
        return closed;
    bool changed = *closed;
    const auto left = behind.empty() ? std::filesystem::path() : folder / behind;
    std::error_code ec;
    // By default the iterator does not enter linked folders, which keeps the walk inside this
    // tree.
    for (std::filesystem::recursive_directory_iterator it(folder, std::filesystem::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        struct stat entry {};
        // An entry that vanished since it was listed is passed over. In the next line tighten()
        // stands before the "or", since the other order would skip the remaining entries once one
        // had changed.
        if (::lstat(it->path().c_str(), &entry) == 0)
            changed = tighten(it->path(), entry, first) || changed;
        // The folder named by `behind` has had its own mode narrowed by now; only the descent into
        // it is called off.
        if (!left.empty() && it->path() == left)
            it.disable_recursion_pending();
    }
    if (ec && !first)
        first = Error(format("cannot protect {}: {}", folder.string(), ec.message()), ec.value());
    // A failure wins over `changed`, so an error can come back although other entries were
    // narrowed.
    if (first)
        return *first;
    return changed;
}

// Returns once the kernel reports the file's data as written to the device, repeating a sync that
// a signal interrupted.
Result<void> sync_fd(int fd)
{
    while (::fsync(fd) != 0) {
        if (errno != EINTR)
            return Error(errno_text(errno), errno);
    }
    return success();
}

// Asks the kernel to begin writing the range and does not wait for it to finish, so it spreads the
// disk work but proves nothing about durability; that takes sync_fd(). A length of 0 means up to
// the end of the file.
void start_writeback(int fd, std::uint64_t offset, std::uint64_t length)
{
    (void)::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length), SYNC_FILE_RANGE_WRITE);
}

// Makes created, renamed or removed names in the folder durable, which syncing the files alone
// does not ensure. An empty path stands for the current folder.
Result<void> sync_folder(const std::filesystem::path& folder)
{
    auto fd = open_fd(folder.empty() ? std::filesystem::path(".") : folder, O_RDONLY | O_DIRECTORY);
    if (!fd.ok())
        return fd.error();
    return sync_fd(fd->get());
}

} // namespace zuvo
