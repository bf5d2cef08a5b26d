// The server's release archive into a staging tree (the shared tar loop with the server's rules), the
// tree's check, and the swap into place.
#include "ollama/server_tree.h"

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
#include "models/tar_unpack.h"

namespace zuvo::ollama {

namespace fs = std::filesystem;

namespace {

// Both prefixes start with ".ollama-", the pattern make_staging sweeps, so a renamed prefix must
// keep that start or its leftovers stay behind.
const std::string k_aside_prefix = ".ollama-old-";
const std::string k_link_prefix = ".ollama-link-";

std::string unique_suffix()
{
    static std::mt19937_64 rng {std::random_device {}()};
    static std::mutex mutex;
    // The generator is shared and not thread-safe, hence the lock. The process id keeps two
    // running processes apart even if they draw the same number.
    std::lock_guard lock(mutex);
    return zuvo::format("{}-{}", ::getpid(), rng() % 1000000000);
}

} // namespace

Result<void> unpack_server_archive(const fs::path& archive_path, const fs::path& staging)
{
    models::TarRules rules;
    rules.compression = models::TarCompression::Zstd;
    rules.in_tree_links = true;
    rules.archive_modes = true;
    rules.piece = 256 * 1024;
    auto unpacked = models::unpack_tar({archive_path, std::nullopt}, staging, rules);
    // The code, not the text, tells a refused path from other failures, which pass on with their
    // own message.
    if (!unpacked.ok() && unpacked.error().code == models::k_tar_unsafe)
        return Error(zuvo::format("the archive contains an unsafe path ({})", unpacked.error_text()));
    if (!unpacked.ok())
        return Error(unpacked.error_text());
    return success();
}

Result<void> check_server_tree(const fs::path& tree)
{
    struct stat st {};
    auto program = tree / "bin/ollama";
    // lstat does not follow links, so a symbolic link at bin/ollama is refused even if it points
    // to a program. One execute bit of the three is enough.
    if (::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0)
        return Error("the download did not contain bin/ollama");
    return success();
}

Result<fs::path> make_staging(const fs::path& install)
{
    const auto parent = install.parent_path();
    std::error_code ec;
    // A kill between the two renames of the fallback swap leaves the installed tree only under its
    // aside name: it goes back before anything here is removed.
    if (!fs::exists(fs::symlink_status(install, ec))) {
        for (const auto& entry : fs::directory_iterator(parent, ec)) {
            if (!entry.path().filename().native().starts_with(k_aside_prefix) || !entry.is_directory(ec))
                continue;
            // Failure must return here: the sweep below also matches the aside name and would
            // delete the only copy of the installed tree.
            if (::rename(entry.path().c_str(), install.c_str()) != 0)
                return path_error("move back", entry.path(), errno);
            break;
        }
    }
    // An unreadable or missing parent gives an empty loop, and mkdtemp then reports the problem.
    for (const auto& entry : fs::directory_iterator(parent, ec)) {
        if (entry.path().filename().native().starts_with(".ollama-"))
            fs::remove_all(entry.path(), ec);
    }
    // mkdtemp writes the chosen name over the six X's, so the string must be writable and holds
    // the real path afterwards.
    std::string pattern = (parent / ".ollama-XXXXXX").native();
    if (!::mkdtemp(pattern.data()))
        return path_error("create", pattern, errno);
    return fs::path(pattern);
}

Result<void> swap_into_place(const fs::path& staged, const fs::path& install, const SwapSeam& seam)
{
    std::error_code ec;
    // EINVAL is what a file system without exchange answers, so starting from it sends a refused
    // exchange to the fallback.
    int err = EINVAL;
    if (!seam.refuse_exchange) {
        // The exchange leaves no moment without an installed tree, but it needs both names to
        // exist; on a first install it fails with ENOENT and a plain rename follows.
        if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, install.c_str(), RENAME_EXCHANGE) == 0) {
            fs::remove_all(staged, ec); // now the earlier tree
            return success();
        }
        err = errno;
    } else if (!fs::exists(fs::symlink_status(install, ec))) {
        // With the exchange skipped, the answer it would give for a missing install is set by
        // hand.
        err = ENOENT;
    }
    if (err == ENOENT) {
        if (::rename(staged.c_str(), install.c_str()) != 0)
            return path_error("move into place", install, errno);
        return success();
    }
    // These three codes mean the exchange is not available. Another code, such as EACCES, is a
    // real failure, and nothing has been moved yet.
    if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP)
        return path_error("replace", install, err);
    // The file system cannot exchange: move the earlier tree aside first. Killed in between, the
    // next make_staging puts it back.
    auto aside = install.parent_path() / (k_aside_prefix + unique_suffix());
    if (::rename(install.c_str(), aside.c_str()) != 0)
        return path_error("move aside", install, errno);
    if (seam.between_renames)
        seam.between_renames();
    if (::rename(staged.c_str(), install.c_str()) != 0) {
        // The rename that puts the earlier tree back may overwrite errno, so the cause is saved
        // first.
        int failed = errno;
        (void)::rename(aside.c_str(), install.c_str());
        return path_error("move into place", install, failed);
    }
    // The earlier tree goes only once the new one is in place; until then it is the way back. A
    // failed removal does not undo the install.
    fs::remove_all(aside, ec);
    return success();
}

Result<void> replace_link(const fs::path& link, const fs::path& target)
{
    std::error_code ec;
    fs::create_directories(link.parent_path(), ec);
    if (ec)
        return path_error("create", link.parent_path(), ec.value());
    // Links a killed run made and never renamed.
    for (const auto& entry : fs::directory_iterator(link.parent_path(), ec)) {
        if (entry.path().filename().native().starts_with(k_link_prefix))
            fs::remove(entry.path(), ec);
    }
    // symlink refuses a name that exists, while rename replaces one in a single step. Linking
    // beside and renaming means that whoever opens the link finds the old target or the new one,
    // never a gap.
    auto beside = link.parent_path() / (k_link_prefix + unique_suffix());
    if (::symlink(target.c_str(), beside.c_str()) != 0)
        return path_error("create", beside, errno);
    if (::rename(beside.c_str(), link.c_str()) != 0) {
        // Saved before unlink can change it. The rename fails, for instance, when a folder stands
        // at the link's path.
        int err = errno;
        ::unlink(beside.c_str());
        return path_error("replace", link, err);
    }
    return success();
}

} // namespace zuvo::ollama
