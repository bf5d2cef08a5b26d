// The update's download and hand-over, and the release page.
#include "updates/update_download.h"

#include <sys/stat.h>

#include <thread>

#include "common/app_paths.h"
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

    std::error_code ignored;
    fs::remove_all(updates_dir, ignored);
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
        std::lock_guard lock(state.installer_mutex);
        if (state.installer) {
            j["state"] = "ready";
            j["update"] = state.installer_release;
        }
    }
    if (error)
        j["error"] = *error;
    return j;
}

void remove_updates_folder()
{
    auto folder = app_data_dir();
    if (!folder.ok())
        return;
    std::error_code ec;
    fs::remove_all(*folder / "updates", ec);
    if (ec)
        log::warn(k_target, "could not remove the updates folder of an earlier run: {}", ec.message());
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
             // The installer is ready before the download counts as ended, so that a page asking
             // in between sees the download and then the installer, never neither.
             OrderedJson release;
             {
                 std::lock_guard lock(state->cancel_mutex);
                 release = state->loading;
             }
             if (installer.ok()) {
                 std::lock_guard lock(state->installer_mutex);
                 state->installer = *installer;
                 state->installer_release = std::move(release);
             }
             {
                 std::lock_guard lock(state->cancel_mutex);
                 state->cancel.reset();
                 state->loading = nullptr;
                 state->received = 0;
                 state->total.reset();
             }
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
             auto state = ctx.app.state<UpdateState>();
             std::optional<fs::path> installer;
             {
                 std::lock_guard lock(state->installer_mutex);
                 installer = state->installer;
             }
             if (!installer)
                 return Outcome::failure("There is no downloaded update to install.");
             struct stat st {};
             if (::stat(installer->c_str(), &st) != 0 || !S_ISREG(st.st_mode))
                 return Outcome::failure("The downloaded update is no longer there. Please download it again.");
             if (auto opened = open_installer(*installer); !opened.ok())
                 return Outcome::failure(opened.error_text());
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
