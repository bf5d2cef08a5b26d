// Commands answered by the dispatcher itself.
#include "lib/app_commands.h"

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

std::vector<desktop::CommandSpec> app_commands()
{
    return {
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
