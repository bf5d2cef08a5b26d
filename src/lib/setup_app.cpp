// The setup step: an ordered list of steps, each owned by the module that does the work.
#include "lib/setup_app.h"

#include "hotkey/summon.h"
#include "windows/windows.h"

namespace zuvo::lib {

namespace {

Result<void> load_settings_step(desktop::App& app, SetupContext& context)
{
    context.settings = settings::load_settings(app);
    app.states().manage(std::make_shared<settings::SettingsState>(context.settings));
    return success();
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
        // the running lock (zuvo-running.lock), held for the life of the process
        // the accessory activation policy: nothing to do on Linux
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
        {"windows", windows_step},
        // the application menu and the tray icon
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
