// The setup step: an ordered list of steps, each owned by the module that does the work.
#include "lib/setup_app.h"

namespace zuvo::lib {

namespace {

Result<void> load_settings_step(desktop::App& app, SetupContext& context)
{
    context.settings = settings::load_settings(app);
    app.states().manage(std::make_shared<settings::SettingsState>(context.settings));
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
        // HookState, NoticeState
        // the keyboard-permission watcher thread
        // the summon settings, with the chord fallback and its notice
        // ChatFollowState
        // the mascot window, placed and shown; the chat window, hidden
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
