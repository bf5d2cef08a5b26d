// The uninstall: the listener's entry, the login entry, the data folders when asked, the bundle to
// the trash, then the ordinary exit.
#include "uninstall/uninstall.h"

#include <algorithm>

#include "common/app_paths.h"
#include "common/log.h"
#include "common/process.h"
#include "common/thread.h"
#include "desktop/autostart.h"
#include "desktop/store.h"
#include "listener/agent.h"
#include "listener/opener.h"
#include "platform/installed_package.h"

namespace zuvo::uninstall {

namespace fs = std::filesystem;

namespace {

constexpr const char* k_target = "app_lib::uninstall";

// A folder whose lookup fails is left out and the others still count. The list may hold
// duplicates, which folders_to_delete removes.
std::vector<fs::path> system_data_folders()
{
    std::vector<fs::path> folders;
    if (auto data = app_data_dir(); data.ok())
        folders.push_back(*data);
    if (auto config = app_config_dir(); config.ok())
        folders.push_back(*config);
    if (auto data = app_data_dir(); data.ok())
        folders.push_back(*data); // local data is the same folder here
    if (auto cache = app_cache_dir(); cache.ok())
        folders.push_back(*cache);
    if (auto logs = app_log_dir(); logs.ok())
        folders.push_back(*logs);
    return folders;
}

} // namespace

// A dialog that ended without a label counts as Cancel, which choice_of turns into no uninstall.
DialogAnswer DialogAnswer::of(const std::optional<std::string>& label)
{
    if (!label)
        return {Kind::Cancel, {}};
    return {Kind::Label, *label};
}

// An empty result means that nothing is to be done. Labels must match the button texts exactly, so
// an unknown label leads to no uninstall and no deletion.
std::optional<UninstallChoice> choice_of(const DialogAnswer& answer)
{
    switch (answer.kind) {
    case DialogAnswer::Kind::Yes: return UninstallChoice::KeepData;
    // No is not a refusal here: it selects the uninstall that also deletes the data, while Yes
    // keeps the data.
    case DialogAnswer::Kind::No: return UninstallChoice::DeleteData;
    case DialogAnswer::Kind::Ok:
    case DialogAnswer::Kind::Cancel: return std::nullopt;
    case DialogAnswer::Kind::Label:
        if (answer.label == k_button_uninstall)
            return UninstallChoice::KeepData;
        if (answer.label == k_button_uninstall_and_delete)
            return UninstallChoice::DeleteData;
        return std::nullopt;
    }
    return std::nullopt;
}

// Gathers the effects of the uninstall as replaceable functions, so run_uninstall holds just their
// order. Several of them capture app by reference, so the ports must not outlive it.
UninstallPorts UninstallPorts::of(desktop::App& app)
{
    UninstallPorts ports;
    ports.unregister_listener = listener::unregister_listener_agent;
    ports.remove_login_item = [&app]() -> Result<void> {
        auto autostart = app.states().try_get<desktop::Autostart>();
        // Without an Autostart state there is no login entry to remove through it, and that counts
        // as success.
        if (!autostart)
            return success();
        return autostart->disable();
    };
    ports.data_folders = system_data_folders;
    ports.executable = desktop::current_executable;
    ports.trash = platform::system_trash();
    // The result is dropped: showing the folder is a last resort, and the uninstall goes on to the
    // exit whether or not it opens.
    ports.reveal = [](const fs::path& folder) { (void)process::spawn_detached(process::Command("xdg-open", {folder.string()})); };
    ports.stop_saving = [&app] {
        if (auto stores = app.states().try_get<desktop::Stores>())
            stores->refuse_saves();
    };
    ports.quit = [&app] { app.exit(0); };
    return ports;
}

// Decides what may be deleted at all: a path passes if its last component is exactly
// k_bundle_identifier. A parent such as "/home/u/.cache", or a path ending in a slash, whose last
// component is empty, is dropped.
std::vector<fs::path> folders_to_delete(std::vector<fs::path> folders)
{
    std::sort(folders.begin(), folders.end()); // path order, component by component
    // std::unique removes equal neighbours and no others, which is why the sort comes first.
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    std::erase_if(folders, [](const fs::path& f) {
        fs::path name = f.filename();
        return name != k_bundle_identifier || name == "." || name == "..";
    });
    return folders;
}

// The steps do not depend on each other's success: a failure that one returns is logged and the
// next still runs, up to quit at the end. Deletion happens just when delete_data is set.
void run_uninstall(const UninstallPorts& ports, bool delete_data)
{
    log::info(k_target, "uninstalling Zuvo (delete data: {})", delete_data);
    if (auto removed = ports.unregister_listener(); !removed.ok())
        log::warn(k_target, "uninstall: {}", removed.error_text());
    if (auto removed = ports.remove_login_item(); !removed.ok())
        log::warn(k_target, "uninstall: could not remove the login item: {}", removed.error_text());

    if (delete_data) {
        ports.stop_saving(); // the exit's flush must not put the data back
        for (const auto& folder : folders_to_delete(ports.data_folders())) {
            std::error_code ec;
            // symlink_status looks at the link itself, so a link whose target is gone still counts
            // as present. The type is tested before ec because a missing path may set ec too, and
            // a folder that was never created deserves no warning.
            auto status = fs::symlink_status(folder, ec);
            if (status.type() == fs::file_type::not_found)
                continue;
            if (ec) { // there may be a folder, and it cannot be looked at
                log::warn(k_target, "uninstall: cannot remove {}: {}", folder.string(), ec.message());
                continue;
            }
            // The same ec is reused; remove_all clears it on success. After a failure part of the
            // folder may already be gone, and the loop goes on with the next one.
            fs::remove_all(folder, ec); // a link in the folder's place goes itself; its target stays
            if (ec)
                log::warn(k_target, "uninstall: cannot remove {}: {}", folder.string(), ec.message());
            else
                log::info(k_target, "uninstall: removed {}", folder.string());
        }
    }

    auto exe = ports.executable();
    // An executable path that cannot be read is handled like a program outside a bundle: nothing
    // is moved.
    auto bundle = exe.ok() ? listener::find_app_bundle(*exe) : std::nullopt;
    if (!bundle) {
        // An installed package (or a build tree) stays with whatever installed it.
        log::info(k_target, "uninstall: not running from an app bundle; nothing to move to the Trash");
    } else if (auto moved = ports.trash->move_to_trash(*bundle); moved.ok()) {
        log::info(k_target, "uninstall: moved {} to the Trash", bundle->string());
    } else {
        log::warn(k_target, "uninstall: {}; showing Zuvo in the file manager instead",
                  zuvo::format("could not move {} to the Trash", bundle->string()));
        // Opens the folder that holds the bundle, so that the user can see the bundle there and
        // remove it by hand.
        ports.reveal(bundle->parent_path());
    }
    ports.quit();
}

// Empty both when no package owns the program and when the program's own path cannot be found.
std::optional<std::string> installing_package()
{
    auto exe = desktop::current_executable();
    if (!exe.ok())
        return std::nullopt;
    return platform::owning_package(*exe);
}

void InstallingPackage::set(std::optional<std::string> package)
{
    std::lock_guard lock(m_mutex);
    m_answer = std::move(package);
}

// The outer optional tells whether the check has answered; the inner one holds the package name,
// or nothing when no package was found.
std::optional<std::optional<std::string>> InstallingPackage::answer() const
{
    std::lock_guard lock(m_mutex);
    return m_answer;
}

void ask_installing_package(desktop::App& app, std::function<std::optional<std::string>()> ask)
{
    // Shared with the thread, which is detached and may still be asking when the application's
    // states are gone.
    auto state = std::make_shared<InstallingPackage>();
    // Registering the state also serves as the once-only test: a second call finds it there and
    // starts no second check.
    if (!app.states().manage(state))
        return; // asked already
    try {
        // The package manager may take its time (another install holds it busy): nobody waits for it.
        start_named("zuvo-pkg-check", [state, ask = std::move(ask)](std::stop_token) { state->set(ask()); },
                    {k_target, "package check"}).detach();
    } catch (const std::system_error& e) {
        // The registered state then stays unanswered, which program_place shows as no package.
        log::warn(k_target, "the package check could not start: {}", e.what());
    }
}

ProgramPlace program_place(desktop::App& app)
{
    ProgramPlace place;
    // Takes what is known now without waiting: a check still running and a check that found no
    // package both give an empty package, so a later call may give a different answer.
    if (auto asked = app.states().try_get<InstallingPackage>())
        place.package = asked->answer().value_or(std::nullopt);
    if (auto exe = desktop::current_executable(); exe.ok()) {
        place.program = *exe;
        place.bundle = listener::find_app_bundle(*exe);
    }
    return place;
}

// The answer is reduced to a flag before the thread starts, so the thread does not refer to the
// dialog's answer after this function returns. Without a choice no thread is started.
void on_uninstall_answer(desktop::App& app, const DialogAnswer& answer)
{
    auto choice = choice_of(answer);
    if (!choice)
        return;
    bool delete_data = *choice == UninstallChoice::DeleteData;
    try {
        // Ends with the application's exit: nothing joins it.
        start_named("zuvo-uninstall", [&app, delete_data](std::stop_token) {
            {
                auto ports = UninstallPorts::of(app);
                // With quit emptied, run_uninstall returns here instead of exiting, and the inner
                // block destroys the ports before the real exit is requested.
                ports.quit = [] {};
                run_uninstall(ports, delete_data);
            }
            app.exit(0); // last, once nothing of this thread is left to tear down beside the exit
        }, {k_target, "uninstall"}).detach();
    } catch (const std::system_error& e) {
        log::warn(k_target, "uninstall could not start: {}", e.what());
    }
}

} // namespace zuvo::uninstall
