// Files and descriptors: an owning descriptor, bounded reads, full writes and atomic replacement.
// Safe from any thread. Errors carry the errno in `code` and a lower-case technical text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "common/result.h"

namespace zuvo {

// strerror for `err`, thread-safe.
std::string errno_text(int err);
// Error{"{what}: {strerror(err)}", err}.
Error errno_error(std::string_view what, int err);

// Owns one file descriptor; closes it when dropped.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : m_fd(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    ~UniqueFd() { reset(); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    explicit operator bool() const { return valid(); }
    int release();
    void reset(int fd = -1);
    // Closes now and reports what close() said (a failed close can mean lost writes).
    Result<void> close();

private:
    int m_fd = -1;
};

inline constexpr std::size_t k_no_size_limit = std::numeric_limits<std::size_t>::max();

// open(2) with O_CLOEXEC added, retried on EINTR. The error text is the bare strerror.
Result<UniqueFd> open_fd(const std::filesystem::path&, int flags, mode_t mode = 0644);

// Reads `fd` to its end, at most `max_bytes`: more than that fails with code EFBIG ("file too large").
// It never reads more than one byte past the bound, whatever the file claims its size is.
Result<std::string> read_all(int fd, std::size_t max_bytes = k_no_size_limit);

// The whole file ("cannot read {path}: {why}"); code ENOENT when it does not exist, EFBIG past the bound.
Result<std::string> read_file(const std::filesystem::path&, std::size_t max_bytes = k_no_size_limit);
// The same for a file that something else may stand in for (a stored file): opened non-blocking, so
// a FIFO or a device in its place cannot hold the caller, and refused with "not a regular file" (code
// EINVAL) unless the opened descriptor is a regular file. A file whose size is past the bound fails
// with EFBIG before anything is read.
Result<std::string> read_regular_file(const std::filesystem::path&, std::size_t max_bytes = k_no_size_limit);

// Writes every byte, retrying short writes and EINTR. The error text is the bare strerror.
Result<void> write_all(int fd, std::string_view bytes);

// fsync, repeated while it is interrupted. The error text is the bare strerror, the errno in `code`.
Result<void> sync_fd(int fd);
// Asks the kernel to start writing a range of the file to the device without waiting for it
// (sync_file_range, SYNC_FILE_RANGE_WRITE), so that a later sync_fd of a large file has little left
// to do. A hint: it makes nothing durable, and its failure changes nothing.
void start_writeback(int fd, std::uint64_t offset, std::uint64_t length);
// Opens the folder and fsyncs it, so renames and new names in it survive a crash.
Result<void> sync_folder(const std::filesystem::path& folder);

// The modes of what the application keeps for its user alone.
inline constexpr mode_t k_private_file_mode = 0600;
inline constexpr mode_t k_private_folder_mode = 0700;

// Creates `folder` with every missing folder above it, each made 0700 ("cannot create {folder}: {why}").
// A folder that is there keeps its mode.
Result<void> create_private_folders(const std::filesystem::path& folder);
// Takes the group's and others' permission bits away from `folder` (a link to a folder is followed)
// and from everything inside it (links inside are not followed, nor changed), except the contents of
// its subfolder `behind` (a library's own, such as WebKit's: its files sit behind the closed folders).
// Answers whether anything had any.
// Errors: "cannot protect {path}: {why}" for the first entry that could not be changed; the rest
// are still changed.
Result<bool> make_private(const std::filesystem::path& folder, const std::filesystem::path& behind = {});
// The same for `folder` alone, whatever is inside it.
Result<bool> close_folder(const std::filesystem::path& folder);

// Which step of replace_atomically failed, for callers that word their own sentences.
enum class ReplaceStep { None, Folder, Temp, Rename };

// Writes `bytes` to "{path}.tmp" beside `path` (its missing folders created 0700), syncs it, renames it over `path`
// and syncs the folder, so a crash leaves the old file or the new one, never a mix. The temp file is
// removed on failure. Errors: "cannot create {folder}: {why}", "cannot write {temp}: {why}",
// "cannot replace {path}: {why}"; `failed_step` (when given) says which.
Result<void> replace_atomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode = k_private_file_mode,
                                ReplaceStep* failed_step = nullptr);

// replace_atomically in its two halves, for a change of several files that takes effect together:
// write_replacement writes and syncs "{path}.tmp" (the Folder and Temp steps and their errors; the
// temp file is removed on failure), put_replacement renames it over `path` and syncs the folder
// ("cannot replace {path}: {why}"; the temp file is removed on failure), drop_replacement removes a
// temp file that is not to be put in place.
Result<void> write_replacement(const std::filesystem::path& path, std::string_view bytes, mode_t mode = k_private_file_mode,
                               ReplaceStep* failed_step = nullptr);
Result<void> put_replacement(const std::filesystem::path& path);
void drop_replacement(const std::filesystem::path& path);

} // namespace zuvo
