// The update's download and hand-over, and the release page.
#include "updates/update_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "common/app_paths.h"
#include "common/file_io.h"
#include "common/log.h"
#include "common/os_error.h"
#include "common/process.h"
#include "common/thread.h"
#include "desktop/app.h"
#include "download/downloader.h"
#include "download/progress_throttle.h"
#include "updates/update_state.h"

namespace zuvo::updates {

namespace fs = std::filesystem;

namespace {

constexpr const char* k_target = "app_lib::updates";
constexpr const char* k_installer_gone = "The downloaded update is no longer there. Please download it again.";

fs::path handed_over_mark(const fs::path& installer)
{
    auto mark = installer;
    mark += k_handed_over_suffix;
    return mark;
}

// Marks the installer as handed over now; `made` tells whether the mark is new (not one of an
// earlier hand-over of the same file).
Result<void> mark_handed_over(const fs::path& installer, bool& made)
{
    auto mark = handed_over_mark(installer);
    struct stat st {};
    made = ::lstat(mark.c_str(), &st) != 0;
    auto fd = open_fd(mark, O_WRONLY | O_CREAT, k_private_file_mode);
    if (!fd.ok())
        return Error(zuvo::format("cannot write {}: {}", mark.string(), fd.error_text()), fd.error().code);
    if (::futimens(fd->get(), nullptr) != 0) // a mark of an earlier hand-over
        return errno_error(zuvo::format("cannot write {}", mark.string()), errno);
    return success();
}

enum class Ready { None, Installer, Gone };

// The installer that is ready, while its file is there; one that went (deleted by hand) is forgotten,
// so that nothing offers it again. `path` and `release` (when given) receive it and its release.
Ready ready_installer(UpdateState& state, fs::path* path = nullptr, OrderedJson* release = nullptr)
{
    std::lock_guard lock(state.installer_mutex);
    if (!state.installer)
        return Ready::None;
    if (release)
        *release = state.installer_release;
    struct stat st {};
    if (::stat(state.installer->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        state.installer.reset();
        state.installer_release = nullptr;
        return Ready::Gone;
    }
    if (path)
        *path = *state.installer;
    return Ready::Installer;
}

std::chrono::system_clock::time_point modified(const struct stat& st)
{
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Empties the updates folder but for an installer handed over in the last day and its mark (the
// package installer may not have read it yet); the folder goes when nothing stays. A link or a file
// where the folder should be goes itself: nothing outside the folder is touched.
void clear_updates(const fs::path& updates)
{
    std::error_code ec;
    struct stat folder {};
    if (::lstat(updates.c_str(), &folder) != 0)
        return;
    if (!S_ISDIR(folder.st_mode)) {
        fs::remove(updates, ec);
        if (ec)
            log::warn(k_target, "could not remove {}: {}", updates.string(), ec.message());
        return;
    }
    const std::string suffix = k_handed_over_suffix;
    std::set<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(updates, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.size() <= suffix.size() || !name.ends_with(suffix))
            continue;
        const fs::path installer = updates / name.substr(0, name.size() - suffix.size());
        struct stat mark {}, file {};
        if (::lstat(entry.path().c_str(), &mark) != 0 || !S_ISREG(mark.st_mode) || ::lstat(installer.c_str(), &file) != 0
            || !S_ISREG(file.st_mode))
            continue;
        // A clock set back by less than a day keeps the installer; by more, the mark counts as old.
        const auto age = std::chrono::system_clock::now() - modified(mark);
        if (age >= k_handed_over_kept || age <= -k_handed_over_kept)
            continue;
        log::info(k_target, "keeping {}: it was handed to the package installer less than a day ago", installer.string());
        kept.insert(installer);
        kept.insert(entry.path());
    }
    if (kept.empty()) {
        fs::remove_all(updates, ec);
        if (ec)
            log::warn(k_target, "could not remove the updates folder: {}", ec.message());
        return;
    }
    for (const auto& entry : fs::directory_iterator(updates, ec)) {
        if (kept.contains(entry.path()))
            continue;
        std::error_code gone;
        fs::remove_all(entry.path(), gone);
        if (gone)
            log::warn(k_target, "could not remove {}: {}", entry.path().string(), gone.message());
    }
}

// Asks the application to exit once the opener has had its moment; at once when no thread starts.
void quit_after_installer(desktop::App& app)
{
    try {
        // Nothing joins it: the exit it asks for ends the process.
        start_named("zuvo-update-quit", [&app](std::stop_token) {
            Clock::real().sleep_for(k_quit_delay);
            app.exit(0);
        }).detach();
    } catch (const std::system_error&) {
        app.exit(0); // the installer is already open
    }
}

} // namespace

std::string update_progress_json(std::uint64_t received, std::optional<std::uint64_t> total)
{
    OrderedJson j = OrderedJson::object();
    j["received"] = received;
    j["total"] = total ? OrderedJson(*total) : OrderedJson(nullptr);
    return j.dump();
}

Result<fs::path> download_update_worker(const fs::path& updates_dir, const std::string& current, const ProgressSink& progress,
                                        const std::atomic<bool>& cancel, const ReleaseSink& found, const ReleaseService& service)
{
    auto check = check_latest_release(current, service);
    ZUVO_TRY(check);
    const UpdateOutcome& outcome = check->outcome;
    if (outcome.status != UpdateOutcome::Status::Available)
        return Error("There is no newer version to install.");
    if (!outcome.installable)
        return Error(outcome.reason.value_or("There is no installer for this computer in that release."));
    auto installer = choose_installer(check->release->assets);
    auto digest = installer ? parse_sha256_digest(*installer) : std::nullopt;
    if (!installer || !digest)
        return Error("There is no installer for this computer in that release.");
    // The name's last component: "dir/App.deb" is saved as App.deb (the suffix rule keeps it a plain name).
    fs::path file_name = fs::path(installer->name).filename();
    if (found)
        found(outcome);

    clear_updates(updates_dir);
    fs::path dest = updates_dir / file_name;

    auto downloader = download::new_downloader();
    if (!downloader.ok())
        return Error(download::download_error_text(downloader.error()));
    auto report = progress ? progress : [](std::uint64_t, std::optional<std::uint64_t>) {};
    auto done = download::download_file(*downloader, installer->browser_download_url, dest, digest, report, cancel);
    // The next download empties the folder first: a disk that filled up means starting over.
    if (!done.ok())
        return Error(download::download_error_message(done.error(), download::NextTry::StartsOver));
    return dest;
}

OrderedJson update_state_json(UpdateState& state, const std::optional<std::string>& error)
{
    OrderedJson j = OrderedJson::object();
    j["state"] = "idle";
    j["update"] = nullptr;
    j["received"] = 0;
    j["total"] = nullptr;
    bool downloading = false;
    {
        std::lock_guard lock(state.cancel_mutex);
        if (state.cancel) {
            downloading = true;
            j["state"] = "downloading";
            j["update"] = state.loading;
            j["received"] = state.received;
            j["total"] = state.total ? OrderedJson(*state.total) : OrderedJson(nullptr);
        }
    }
    if (!downloading) {
        OrderedJson release;
        switch (ready_installer(state, nullptr, &release)) {
        case Ready::Installer:
            j["state"] = "ready";
            j["update"] = std::move(release);
            break;
        case Ready::Gone: // said once, with the release to download again
            j["update"] = std::move(release);
            if (!error)
                j["error"] = k_installer_gone;
            break;
        case Ready::None:
            break;
        }
    }
    if (error)
        j["error"] = *error;
    return j;
}

void end_download(UpdateState& state, const Result<fs::path>& installer)
{
    OrderedJson release;
    {
        std::lock_guard lock(state.cancel_mutex);
        release = state.loading;
    }
    if (installer.ok()) {
        std::lock_guard lock(state.installer_mutex);
        state.installer = *installer;
        state.installer_release = std::move(release);
    }
    std::lock_guard lock(state.cancel_mutex);
    state.cancel.reset();
    state.loading = nullptr;
    state.received = 0;
    state.total.reset();
}

void clear_updates_folder()
{
    if (auto folder = app_data_dir(); folder.ok())
        clear_updates(*folder / "updates");
}

Result<void> open_installer(const fs::path& installer, std::chrono::milliseconds wait)
{
    process::Command command(k_opener, {installer.string()});
    command.share_output = true; // what xdg-open says about the installer belongs in our output
    auto child = process::Child::spawn(command);
    if (!child.ok())
        return Error(zuvo::format("could not open the installer: {}", path_error_text("run", k_opener, child.error())));
    auto ended = child->wait_for(wait);
    if (!ended) {
        // Some desktops keep xdg-open in the foreground while the installer is open: never kill it.
        child->leave_running();
        return success();
    }
    if (!ended->success())
        return Error("The system could not open the installer.");
    return success();
}

Result<void> open_release_page(const std::string& url, const ReleaseService& service)
{
    if (!lies_under(url, service.page_prefix()))
        return Error("That is not a page of Zuvo's releases.");
    auto started = process::spawn_detached(process::Command(k_opener, {url}));
    if (!started.ok())
        return Error(zuvo::format("could not open the browser: {}", path_error_text("run", k_opener, started.error())));
    return success();
}

std::vector<desktop::CommandSpec> commands()
{
    using desktop::CommandContext;
    using desktop::Outcome;
    using desktop::Runs;
    return {
        {"check_for_update", Runs::Task, [](CommandContext&) {
             auto check = check_latest_release(ZUVO_APP_VERSION);
             if (!check.ok())
                 return Outcome::failure(check.error_text());
             return Outcome::success(check->outcome.to_json());
         }},
        {"download_update", Runs::Task, [](CommandContext& ctx) {
             auto state = ctx.app.state<UpdateState>();
             std::shared_ptr<std::atomic<bool>> flag;
             {
                 std::lock_guard lock(state->cancel_mutex);
                 if (state->cancel)
                     return Outcome::failure("The update is already downloading.");
                 flag = std::make_shared<std::atomic<bool>>(false);
                 state->cancel = flag;
                 state->loading = nullptr;
                 state->received = 0;
                 state->total.reset();
             }
             {
                 std::lock_guard lock(state->installer_mutex);
                 state->installer.reset();
                 state->installer_release = nullptr;
             }
             auto& app = ctx.app;
             auto installer = [&]() -> Result<fs::path> {
                 auto folder = app_data_dir();
                 ZUVO_TRY(folder);
                 download::ProgressThrottle throttle;
                 auto progress = [&](std::uint64_t received, std::optional<std::uint64_t> total) {
                     if (!throttle.admit(received, total))
                         return;
                     {
                         std::lock_guard lock(state->cancel_mutex);
                         state->received = received;
                         state->total = total;
                     }
                     app.emit("update:progress", update_progress_json(received, total));
                 };
                 auto found = [&](const UpdateOutcome& release) {
                     std::lock_guard lock(state->cancel_mutex);
                     state->loading = release.to_json();
                 };
                 try {
                     return download_update_worker(*folder / "updates", ZUVO_APP_VERSION, progress, *flag, found);
                 } catch (const std::exception& e) {
                     return Error(zuvo::format("download task failed: {}", e.what()));
                 }
             }();
             end_download(*state, installer);
             // A panel opened after the download began follows it to this end.
             std::optional<std::string> failure;
             if (!installer.ok())
                 failure = installer.error_text();
             app.emit("update:state", dump(update_state_json(*state, failure)));
             return installer.ok() ? Outcome::success() : Outcome::failure(installer.error_text());
         }},
        {"cancel_update_download", Runs::Main, [](CommandContext& ctx) {
             auto state = ctx.app.state<UpdateState>();
             std::lock_guard lock(state->cancel_mutex);
             if (state->cancel)
                 state->cancel->store(true);
             return Outcome::success();
         }},
        // A task, unlike the other hand-overs: xdg-open may stay in the foreground for seconds.
        {"install_update", Runs::Task, [](CommandContext& ctx) {
             fs::path installer;
             switch (ready_installer(*ctx.app.state<UpdateState>(), &installer)) {
             case Ready::None:
                 return Outcome::failure("There is no downloaded update to install.");
             case Ready::Gone:
                 return Outcome::failure(k_installer_gone);
             case Ready::Installer:
                 break;
             }
             // Marked first: the next start keeps what the package installer was given.
             bool made = false;
             if (auto marked = mark_handed_over(installer, made); !marked.ok())
                 return Outcome::failure(zuvo::format("could not open the installer: {}", marked.error_text()));
             if (auto opened = open_installer(installer); !opened.ok()) {
                 if (made) // not handed over after all; an earlier hand-over's mark stays
                     ::unlink(handed_over_mark(installer).c_str());
                 return Outcome::failure(opened.error_text());
             }
             log::info(k_target, "update installer opened; quitting so it can replace Zuvo");
             quit_after_installer(ctx.app);
             return Outcome::success();
         }},
        {"open_release_page", Runs::Main, {{"url", desktop::ArgKind::Text}}, [](CommandContext& ctx) {
             ZUVO_ARG(url, desktop::arg_string(ctx.call, "url"));
             return Outcome::from(open_release_page(url));
         }},
        // What the panel shows when it opens: the download that runs, or the installer that is ready.
        {"get_update_state", Runs::Main, [](CommandContext& ctx) {
             return Outcome::success(update_state_json(*ctx.app.state<UpdateState>()));
         }},
    };
}

} // namespace zuvo::updates
