// The model server installer (Linux): the pinned release archive into ~/.local/opt/ollama.
#include "ollama/installer.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>

#include "common/app_paths.h"
#include "common/format.h"
#include "common/os_error.h"
#include "common/scope_guard.h"
#include "desktop/app.h"
#include "download/progress_throttle.h"
#include "ollama/commands.h"
#include "ollama/ollama_state.h"
#include "ollama/server_tree.h"

namespace zuvo::ollama {

namespace fs = std::filesystem;
using desktop::CommandContext;
using desktop::Outcome;
using desktop::Runs;

std::string install_verification_error(std::string_view reason)
{
    return zuvo::format("The downloaded installer did not pass the security check ({}), so it was not installed.", reason);
}

std::string install_failed(std::string_view reason) { return zuvo::format("Installing Ollama failed: {}", reason); }

// Looked up anew on each call. The archive's file name and the digest it is checked against come
// from separate calls, so they match only while the source stays the same during an installation.
ArchiveSource server_archive()
{
    if (const auto& replaced = test_endpoints().model_server_archive)
        return *replaced;
    return {ZUVO_SERVER_ARCHIVE_URL, ZUVO_SERVER_ARCHIVE_SHA256};
}

OrderedJson installer_progress_json(std::uint64_t received, std::optional<std::uint64_t> total)
{
    OrderedJson out = OrderedJson::object();
    out["id"] = k_installer_id;
    out["received"] = received;
    // An unknown total is written as null and not left out, so the key is present in each payload.
    out["total"] = total ? OrderedJson(*total) : OrderedJson(nullptr);
    return out;
}

OrderedJson installer_phase_json(std::string_view phase)
{
    // Built on a progress payload with 0 bytes and no total; the extra "phase" key is what tells
    // the two kinds apart.
    OrderedJson out = installer_progress_json(0, std::nullopt);
    out["phase"] = std::string(phase);
    return out;
}

void emit_installer_phase(const EmitJson& emit, std::string_view phase) { emit(installer_phase_json(phase)); }

fs::path server_archive_path(const fs::path& installer_folder)
{
    // For a digest that begins 0123456789abcdef01, the name is
    // ollama-linux-amd64-0123456789abcdef.tar.zst.
    return installer_folder / zuvo::format("ollama-linux-amd64-{}.tar.zst", server_archive().sha256.substr(0, 16));
}

namespace {

// Earlier pins' archives and partial downloads (and the one name all pins once shared) are of no use.
void remove_other_pins(const fs::path& archive)
{
    // The partial file of the current pin has to be on this list too, or an interrupted download
    // would start from zero on the next run.
    const auto keep = {archive.filename(), download::partial_path(archive).filename()};
    std::error_code ec;
    // With the error code, a folder that cannot be opened gives an empty loop instead of an
    // exception.
    for (const auto& entry : fs::directory_iterator(archive.parent_path(), ec)) {
        const auto name = entry.path().filename();
        // The prefix has no dash at its end, so it also matches a name without a digest, such as
        // ollama-linux-amd64.tar.zst. A file that cannot be removed is left where it is; clearing
        // up does not stop the installation.
        if (name.native().starts_with("ollama-linux-amd64") && std::find(keep.begin(), keep.end(), name) == keep.end())
            fs::remove(entry.path(), ec);
    }
}

} // namespace

Result<FetchArchive> server_archive_fetch(download::DownloaderOptions options)
{
    auto built = download::new_downloader(std::move(options));
    if (!built.ok())
        return Error(download::download_error_text(built.error()));
    // std::function needs a copyable callable, so the downloader sits behind a shared pointer, and
    // copies of the returned function share it.
    auto downloader = std::make_shared<download::Downloader>(std::move(built).value());
    return FetchArchive([downloader](const fs::path& archive, const download::DownloadProgress& progress) -> Result<void> {
        const auto source = server_archive();
        // download_file takes a cancel flag, but an installation offers no way to cancel; this one
        // stays false.
        static const std::atomic<bool> never_cancelled {false};
        auto done = download::download_file(*downloader, source.url, archive, source.sha256, progress, never_cancelled);
        if (done.ok())
            return success();
        // A wrong digest gets its own code so that install_ollama can word it as a failed check.
        // The other download errors keep the downloader's text.
        if (download::download_error_kind(done.error()) == download::DownloadErrorKind::Corrupted)
            return Error(zuvo::format("checksum {}, expected {}", download::corrupted_digest_got(done.error()), source.sha256), k_digest_mismatch);
        return Error(download::download_error_text(done.error()));
    });
}

// The steps run in order and the first failure ends the run. An earlier installation in
// ~/.local/opt/ollama is left alone until swap_into_place, so a failed download, unpacking or
// check leaves it usable.
Result<std::string> install_ollama(bool consent, const InstallPlan& plan, const FetchArchive& fetch, const EmitJson& emit,
                                   const Clock& clock)
{
    download::ProgressThrottle throttle(clock);
    if (!consent)
        return Error(k_install_no_consent);
    std::error_code ec;
    if (!plan.home)
        return Error(install_failed("no install location is available"));
    const fs::path opt = *plan.home / ".local/opt";
    // create_directories answers false when the folder already exists, so the error code after the
    // comma decides and not the return value.
    if (fs::create_directories(opt, ec), ec)
        return Error(install_failed(zuvo::format("no install location is available ({})", path_error_text("create", opt, ec.value()))));
    if (auto folder = create_dir(plan.installer_folder); !folder.ok())
        return Error(install_failed(path_error_text("create", plan.installer_folder, folder.error().code)));

    // The installer folder has to exist by now, and the clearing up goes before the fetch, while
    // the current pin's files are still spared by name.
    const auto archive = server_archive_path(plan.installer_folder);
    remove_other_pins(archive);
    auto fetched = fetch(archive, [&](std::uint64_t r, std::optional<std::uint64_t> t) {
        if (throttle.admit(r, t))
            emit(installer_progress_json(r, t));
    });
    // Only the digest mismatch is reworded. Other fetch errors go out as they came, without
    // "Installing Ollama failed:" in front.
    if (!fetched.ok()) {
        if (fetched.error().code == k_digest_mismatch)
            return Error(install_verification_error(fetched.error_text()));
        return fetched.error();
    }

    emit_installer_phase(emit, "unpacking");
    auto staging = make_staging(opt / "ollama");
    if (!staging.ok())
        return Error(install_failed(staging.error_text()));
    // However the rest fails, the staging folder goes; the verified archive stays for the next run.
    ScopeGuard remove_staging([&] { fs::remove_all(*staging, ec); });
    if (auto unpacked = unpack_server_archive(archive, *staging); !unpacked.ok())
        return Error(install_failed(unpacked.error_text()));

    emit_installer_phase(emit, "verifying");
    if (auto checked = check_server_tree(*staging); !checked.ok())
        return Error(install_failed(checked.error_text()));

    emit_installer_phase(emit, "installing");
    // The first step that touches the installed server, which is why unpacking and checking are
    // finished in staging before it.
    if (auto swapped = swap_into_place(*staging, opt / "ollama"); !swapped.ok())
        return Error(install_failed(swapped.error_text()));
    // Linked after the swap, when the program it points to is in place. The path of this link, not
    // of the program behind it, is the answer.
    const auto link = *plan.home / ".local/bin/ollama";
    if (auto linked = replace_link(link, k_installed_server_link); !linked.ok())
        return Error(install_failed(linked.error_text()));
    // Removed last, so a failure in any step above leaves the archive for another try. Failing to
    // remove it does not undo a finished installation.
    fs::remove(archive, ec);
    return link.string();
}

std::vector<desktop::CommandSpec> install_commands()
{
    return {
        {"ollama_install", Runs::Task, {{"consent", desktop::ArgKind::Flag}}, [](CommandContext& ctx) {
             ZUVO_ARG(consent, desktop::arg_bool(ctx.call, "consent"));
             auto state = ctx.app.state<OllamaState>();
             // exchange sets the flag and tells what it was in one step, so of two simultaneous
             // calls just one sees false. The refused call returns before the guard below exists
             // and therefore cannot clear the flag of the running installation.
             if (state->installing.exchange(true))
                 return Outcome::failure(k_already_installing);
             ScopeGuard done([&state] { state->installing = false; });
             auto data = app_data_dir();
             if (!data.ok())
                 return Outcome::failure(data.error_text());
             auto fetch = server_archive_fetch();
             if (!fetch.ok())
                 return Outcome::failure(fetch.error_text());
             // An absent home is passed on as it is; install_ollama turns it into the error text.
             InstallPlan plan {*data / "downloads" / k_installer_id, server_home()};
             auto& app = ctx.app;
             auto emit = [&app](const OrderedJson& payload) { app.emit("download:progress", dump(payload)); };
             // Consent is checked inside install_ollama, so a missing data folder or downloader is
             // reported before a missing consent. The call blocks until the end, which keeps the
             // references held by emit valid.
             auto installed = install_ollama(consent, plan, *fetch, emit);
             return installed.ok() ? Outcome::success(*installed) : Outcome::failure(installed.error_text());
         }},
    };
}

} // namespace zuvo::ollama
