// install_model and its progress events.
#include "models/install_model.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "common/file_io.h"
#include "common/format.h"
#include "common/json.h"
#include "common/os_error.h"
#include "download/progress_throttle.h"
#include "models/catalogue.h"
#include "models/models_dir.h"
#include "models/unpack_archive.h"

namespace zuvo::models {

namespace fs = std::filesystem;

namespace {

// The install runs as a chain of steps, each returning at its first failure, and the order carries
// the guarantees: new files reach the disk before the rename, and the marker that
// installed_model_dir tests is written after it. The small helpers reduce system results to errno
// numbers, with 0 for success, which install_model wraps into one text per stage. The staging
// folder sits beside the final one, so the swap is a single rename within the models folder.
int code_of(const Result<void>& r) { return r.ok() ? 0 : (r.error().code ? r.error().code : EIO); }

// Every file and folder written below `dir` reaches the disk (one syncfs for its file system).
int sync_tree(const fs::path& dir)
{
    auto fd = open_fd(dir, O_RDONLY | O_DIRECTORY);
    // An error without a number becomes EIO, because 0 would read as success in install_model.
    if (!fd.ok())
        return fd.error().code ? fd.error().code : EIO;
    // One call covers the files that the unpacking closed without syncing them one by one.
    return ::syncfs(fd->get()) == 0 ? 0 : errno;
}

} // namespace

std::string download_progress_json(std::string_view id, std::uint64_t received, std::optional<std::uint64_t> total,
                                   std::optional<std::string_view> phase)
{
    OrderedJson payload = OrderedJson::object();
    payload["id"] = std::string(id);
    payload["received"] = received;
    payload["total"] = total ? OrderedJson(*total) : OrderedJson(nullptr);
    if (phase)
        payload["phase"] = std::string(*phase);
    return dump(payload);
}

Result<void> clean_path(const fs::path& path)
{
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        return path_error("clean", path, ec.value());
    return success();
}

Result<void> install_model(const EmitToAll& emit, const std::string& id, const fs::path& models, const std::string& url,
                           const std::string& sha256, const std::atomic<bool>& cancel, const InstallOptions& options)
{
    if (!options.again && installed_model_dir(models, id))
        return success();
    auto name = archive_file_name(url);
    if (!name)
        return Error("unsupported archive type");
    // Named after the URL rather than the id, so a kept archive is found again by the next call
    // with the same URL.
    auto archive = models / "downloads" / *name;
    auto downloader = download::new_downloader(options.downloader);
    ZUVO_TRY(downloader);
    download::ProgressThrottle throttle(*options.clock);
    auto progress = [&](std::uint64_t received, std::optional<std::uint64_t> total) {
        if (throttle.admit(received, total))
            emit("download:progress", download_progress_json(id, received, total));
    };
    ZUVO_TRY(download::download_file(*downloader, url, archive, sha256, progress, cancel));

    emit("download:progress", download_progress_json(id, 0, std::nullopt, "unpacking"));
    auto staging = models / (id + ".extracting");
    auto final_dir = models / id;
    // A killed run can leave this folder behind, and its files would mix with the new ones.
    ZUVO_TRY(clean_path(staging));
    auto unpacked = unpack_archive(archive, staging);
    if (!unpacked.ok()) {
        (void)clean_path(staging);
        // The archive stays in downloads, so a repeat can unpack it without a new transfer.
        return unpacked.error();
    }
    // The files must be on the disk before the folder can look installed.
    auto cannot = [](std::string_view step, std::string_view what, const fs::path& path, int err) {
        return Error(zuvo::format("{}: {}", step, path_error_text(what, path, err)), err);
    };
    if (int err = sync_tree(staging))
        return cannot("cannot finish install", "sync", staging, err);
    // rename cannot replace a folder that has entries, so the old install goes first, and not
    // before the new one is synced.
    ZUVO_TRY(clean_path(final_dir));
    if (::rename(staging.c_str(), final_dir.c_str()) != 0)
        return cannot("cannot finish install", "rename to " + final_dir.string(), staging, errno);
    // The rename itself lasts only once the parent folder's entries are on the disk.
    if (int err = code_of(sync_folder(models)))
        return cannot("cannot finish install", "sync", models, err);
    const auto marker_path = final_dir / ".complete";
    auto marker = open_fd(marker_path, O_WRONLY | O_CREAT | O_TRUNC, k_private_file_mode);
    if (!marker.ok())
        return cannot("cannot mark install complete", "create", marker_path, marker.error().code);
    int err = code_of(sync_fd(marker->get()));
    // Closed here only after a good sync, so `err` keeps the first failure.
    if (!err)
        err = code_of(marker->close());
    if (err)
        return cannot("cannot mark install complete", "write", marker_path, err);
    if (int synced = code_of(sync_folder(final_dir)))
        return cannot("cannot mark install complete", "sync", final_dir, synced);
    // `ec` is ignored: an archive that cannot be removed does not undo a finished install.
    std::error_code ec;
    fs::remove(archive, ec);
    return success();
}

} // namespace zuvo::models
