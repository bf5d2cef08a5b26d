// Commands answered by the dispatcher itself.
#include "lib/app_commands.h"

#include "common/log.h"
#include "desktop/app.h"
#include "desktop/store.h"
#include "settings/savings.h"
#include "settings/settings_commands.h"
#include "vocabulary/words.h"

namespace zuvo::lib {

using desktop::CommandContext;
using desktop::Outcome;
using desktop::Runs;

std::string mic_permission_status(const platform::MicAuthorization& authorization)
{
    switch (authorization.status()) {
    case platform::MicPermission::Authorized: return "authorized";
    case platform::MicPermission::NotDetermined: return "not-determined";
    case platform::MicPermission::Denied: return "denied";
    case platform::MicPermission::Restricted: return "restricted";
    case platform::MicPermission::Unknown: return "unknown";
    }
    return "unknown";
}

OrderedJson keyboard_permissions_json(bool accessibility, bool input_monitoring)
{
    OrderedJson out = OrderedJson::object();
    out["accessibility"] = accessibility;
    out["input_monitoring"] = input_monitoring;
    return out;
}

Result<void> open_permission_settings(const platform::KeyboardAccess& access)
{
    if (access.accessibility_trusted())
        return Error("No permission is missing");
    return success();
}

Result<settings::Settings> reset_everything(desktop::App& app)
{
    auto state = app.state<settings::SettingsState>();
    auto& stores = *app.state<desktop::Stores>();
    settings::Settings defaults;
    // The first failing step ends the reset; what ran before it stays (nothing is rolled back).
    ZUVO_TRY(settings::apply_summon(app, defaults.summon, true));
    ZUVO_TRY(settings::save_settings(stores, defaults));
    state->set(defaults);
    settings::announce_settings(app, defaults);
    {
        std::lock_guard lock(vocabulary::words_lock());
        ZUVO_TRY(vocabulary::save_words(stores, {}));
    }
    ZUVO_TRY(settings::save_savings(stores, settings::Savings {}));
    log::info("app_lib::settings", "settings, vocabulary and token savings were reset");
    return defaults;
}

std::vector<desktop::CommandSpec> app_commands()
{
    return {
        {"reset_everything", Runs::Main, [](CommandContext& ctx) {
             auto reset = reset_everything(ctx.app);
             if (!reset.ok())
                 return Outcome::failure(reset.error_text());
             return Outcome::success(settings::settings_to_ordered(*reset));
         }},
        {"mic_permission_status", Runs::Main, [](CommandContext&) {
             return Outcome::success(mic_permission_status(*platform::system_mic_authorization()));
         }},
        {"hotkey_permission_status", Runs::Main, [](CommandContext&) {
             auto access = platform::system_keyboard_access();
             bool accessibility = access->accessibility_trusted();
             bool input_monitoring = access->input_monitoring_allowed();
             return Outcome::success(keyboard_permissions_json(accessibility, input_monitoring));
         }},
        {"open_permission_settings", Runs::Main, [](CommandContext&) {
             return Outcome::from(open_permission_settings(*platform::system_keyboard_access()));
         }},
    };
}

} // namespace zuvo::lib
