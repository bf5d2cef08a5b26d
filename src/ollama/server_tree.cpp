// The server's release archive into a staging tree (libarchive, every path opened without following
// links), the tree's check, and the swap into place.
#include "ollama/server_tree.h"

#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "common/file_io.h"
#include "common/format.h"
#include "common/os_error.h"
#include "models/unpack_archive.h"

namespace zuvo::ollama {

namespace fs = std::filesystem;

namespace {

Error unsafe(std::string_view path) { return Error(zuvo::format("the archive contains an unsafe path ({})", path)); }

struct ArchiveDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};

// The parts of a path, without empty and "." parts.
std::vector<std::string> parts_of(std::string_view path)
{
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at <= path.size()) {
        auto end = path.find('/', at);
        if (end == std::string_view::npos)
            end = path.size();
        auto part = path.substr(at, end - at);
        if (!part.empty() && part != ".")
            out.emplace_back(part);
        at = end + 1;
    }
    return out;
}

// Walks (and makes) the folders `parts[0..count)` below `root`, never through a link.
Result<UniqueFd> open_folders(int root, const std::vector<std::string>& parts, std::size_t count, std::string_view path)
{
    UniqueFd dir(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (dir.get() < 0)
        return os_error(errno);
    for (std::size_t i = 0; i < count; ++i) {
        const char* name = parts[i].c_str();
        if (::mkdirat(dir.get(), name, 0755) != 0 && errno != EEXIST)
            return os_error(errno);
        struct stat st {};
        if (::fstatat(dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            return os_error(errno);
        if (S_ISLNK(st.st_mode))
            return unsafe(path);
        UniqueFd next(::openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0)
            return errno == ELOOP ? unsafe(path) : os_error(errno);
        dir = std::move(next);
    }
    return dir;
}

Result<void> write_file(archive* a, int dir, const std::string& name, mode_t mode, std::string_view path)
{
    UniqueFd out(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0)
        return errno == ELOOP ? unsafe(path) : os_error(errno);
    std::vector<char> buffer(256 * 1024);
    for (;;) {
        auto n = archive_read_data(a, buffer.data(), buffer.size());
        if (n < 0)
            return Error(archive_error_string(a));
        if (n == 0)
            break;
        if (auto written = write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n))); !written.ok())
            return os_error(written.error().code);
    }
    if (::fchmod(out.get(), mode & 0755) != 0)
        return os_error(errno);
    if (auto closed = out.close(); !closed.ok())
        return os_error(closed.error().code);
    return success();
}

Result<void> make_link(int dir, const std::string& name, const char* target)
{
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(st.st_mode))
            return os_error(EEXIST);
        if (::unlinkat(dir, name.c_str(), 0) != 0)
            return os_error(errno);
    }
    if (::symlinkat(target, dir, name.c_str()) != 0)
        return os_error(errno);
    return success();
}

std::string unique_suffix()
{
    static std::mt19937_64 rng {std::random_device {}()};
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    return zuvo::format("{}-{}", ::getpid(), rng() % 1000000000);
}

} // namespace

bool link_stays_inside(std::string_view link_path, std::string_view target)
{
    if (target.empty() || target.front() == '/')
        return false;
    auto depth = parts_of(link_path).size();
    if (depth == 0)
        return false;
    std::size_t up = 0;
    bool named = false;
    for (const auto& part : parts_of(target)) {
        if (part != "..") {
            named = true;
            continue;
        }
        // ".." after a name could climb out through a link that name stands for.
        if (named)
            return false;
        ++up;
    }
    return up <= depth - 1;
}

Result<void> unpack_server_archive(const fs::path& archive_path, const fs::path& staging)
{
    std::unique_ptr<archive, ArchiveDeleter> a(archive_read_new());
    archive_read_support_format_tar(a.get());
    archive_read_support_filter_zstd(a.get());
    if (archive_read_open_filename(a.get(), archive_path.c_str(), 256 * 1024) != ARCHIVE_OK)
        return Error(archive_error_string(a.get()));
    UniqueFd root(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (root.get() < 0)
        return os_error(errno);

    for (bool first = true;; first = false) {
        archive_entry* entry = nullptr;
        int rc = archive_read_next_header(a.get(), &entry);
        if (rc == ARCHIVE_EOF)
            break;
        if (rc < ARCHIVE_WARN)
            return Error(archive_error_string(a.get()));
        if (first && archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_ZSTD)
            return Error("the download is not a zstd-compressed archive");
        const char* raw = archive_entry_pathname(entry);
        std::string path = raw ? raw : "";
        if (models::unsafe_tar_path(path) || archive_entry_hardlink(entry))
            return unsafe(path);
        auto parts = parts_of(path);
        auto type = archive_entry_filetype(entry);
        if (parts.empty()) {
            if (type == AE_IFDIR)
                continue; // "./" is the tree itself
            return unsafe(path);
        }
        mode_t mode = archive_entry_perm(entry);
        if (type == AE_IFDIR) {
            auto dir = open_folders(root.get(), parts, parts.size(), path);
            ZUVO_TRY(dir);
            // The owner keeps full access so the entries inside can be written.
            if (::fchmod(dir->get(), (mode & 0755) | 0700) != 0)
                return os_error(errno);
        } else if (type == AE_IFREG) {
            auto dir = open_folders(root.get(), parts, parts.size() - 1, path);
            ZUVO_TRY(dir);
            ZUVO_TRY(write_file(a.get(), dir->get(), parts.back(), mode, path));
        } else if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (!target || !link_stays_inside(path, target))
                return unsafe(path);
            auto dir = open_folders(root.get(), parts, parts.size() - 1, path);
            ZUVO_TRY(dir);
            ZUVO_TRY(make_link(dir->get(), parts.back(), target));
        }
        // Devices, FIFOs and sockets are skipped.
    }
    return success();
}

Result<void> check_server_tree(const fs::path& tree)
{
    struct stat st {};
    auto program = tree / "bin/ollama";
    if (::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0)
        return Error("the download did not contain bin/ollama");
    return success();
}

Result<fs::path> make_staging(const fs::path& parent)
{
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(parent, ec)) {
        if (entry.path().filename().native().starts_with(".ollama-"))
            fs::remove_all(entry.path(), ec);
    }
    std::string pattern = (parent / ".ollama-XXXXXX").native();
    if (!::mkdtemp(pattern.data()))
        return os_error(errno);
    return fs::path(pattern);
}

Result<void> swap_into_place(const fs::path& staged, const fs::path& install)
{
    std::error_code ec;
    if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, install.c_str(), RENAME_EXCHANGE) == 0) {
        fs::remove_all(staged, ec); // now the earlier tree
        return success();
    }
    int err = errno;
    if (err == ENOENT) {
        if (::rename(staged.c_str(), install.c_str()) != 0)
            return os_error(errno);
        return success();
    }
    if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP)
        return os_error(err);
    // The file system cannot exchange: move the earlier tree aside first.
    auto aside = install.parent_path() / (".ollama-old-" + unique_suffix());
    if (::rename(install.c_str(), aside.c_str()) != 0)
        return os_error(errno);
    if (::rename(staged.c_str(), install.c_str()) != 0) {
        int failed = errno;
        (void)::rename(aside.c_str(), install.c_str());
        return os_error(failed);
    }
    fs::remove_all(aside, ec);
    return success();
}

Result<void> replace_link(const fs::path& link, const fs::path& target)
{
    std::error_code ec;
    fs::create_directories(link.parent_path(), ec);
    if (ec)
        return os_error(ec.value());
    auto beside = link.parent_path() / (".ollama-link-" + unique_suffix());
    if (::symlink(target.c_str(), beside.c_str()) != 0)
        return os_error(errno);
    if (::rename(beside.c_str(), link.c_str()) != 0) {
        int err = errno;
        ::unlink(beside.c_str());
        return os_error(err);
    }
    return success();
}

} // namespace zuvo::ollama
