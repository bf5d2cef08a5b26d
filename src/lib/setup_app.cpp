// The setup step: an ordered list of steps, each owned by the module that does the work.
#include "lib/setup_app.h"

#include "hotkey/summon.h"
#include "lib/app_menu.h"
#include "listener/running_lock.h"
#include "uninstall/uninstall.h"
#include "updates/update_download.h"
#include "windows/windows.h"

namespace zuvo::lib {

namespace {

Result<void> load_settings_step(desktop::App& app, SetupContext& context)
{
    context.settings = settings::load_settings(app);
    app.states().manage(std::make_shared<settings::SettingsState>(context.settings));
    return success();
}

Result<void> running_lock_step(desktop::App&, SetupContext&)
{
    (void)listener::take_running_lock();
    return success();
}

Result<void> tray_step(desktop::App& app, SetupContext&)
{
    return build_tray(app);
}

// ChatFollowState, the mascot created, placed and shown, the chat created hidden, the log line.
Result<void> windows_step(desktop::App& app, SetupContext&)
{
    auto mascot = windows::create_windows(app);
    ZUVO_TRY(mascot);
    return success();
}

} // namespace

std::vector<SetupStep> setup_steps()
{
    // Add a step where it belongs in this order; each runs once.
    return {
        {"running lock", running_lock_step},
        // The accessory policy has no call on Linux: both windows are made skip-taskbar and skip-pager.
        {"settings", load_settings_step},
        {"summon states", [](desktop::App& app, SetupContext&) {
             hotkey::manage_summon_states(app); // HookState, NoticeState
             return success();
         }},
        {"keyboard-permission watch", [](desktop::App& app, SetupContext&) {
             hotkey::start_permission_watch(app);
             return success();
         }},
        {"summon", [](desktop::App& app, SetupContext& context) {
             hotkey::apply_summon_at_start(app, context.settings.summon); // the chord fallback and its notice
             return success();
         }},
        {"updates folder", [](desktop::App&, SetupContext&) {
             updates::clear_updates_folder(); // but for an installer just handed over, a download starts over
             return success();
         }},
        {"windows", windows_step},
        {"tray", tray_step},
        {"package check", [](desktop::App& app, SetupContext&) {
             uninstall::ask_installing_package(app); // for the uninstall confirmation
             return success();
         }},
    };
}

Result<void> setup_app(desktop::App& app)
{
    SetupContext context;
    for (auto& step : setup_steps())
        ZUVO_TRY(step.run(app, context));
    return success();
}

} // namespace zuvo::lib
