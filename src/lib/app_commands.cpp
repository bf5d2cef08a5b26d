// Commands answered by the dispatcher itself.
#include "lib/app_commands.h"

#include "common/app_paths.h"
#include "hotkey/summon.h"
#include "lib/permission_requests.h"

namespace zuvo::lib {

using desktop::CommandContext;
using desktop::Outcome;
using desktop::Runs;

// The returned words are matched as text by callers and pinned by the test, so changing one
// changes the command's answer.
std::string mic_permission_status(const platform::MicAuthorization& authorization)
{
    switch (authorization.status()) {
    case platform::MicPermission::Authorized: return "authorized";
    case platform::MicPermission::NotDetermined: return "not-determined";
    case platform::MicPermission::Denied: return "denied";
    case platform::MicPermission::Restricted: return "restricted";
    case platform::MicPermission::Unknown: return "unknown";
    }
    // Reached only if the status holds a value outside the enumerators above. With no default case
    // in the switch, a compiler can warn when a new enumerator is left out.
    return "unknown";
}

OrderedJson keyboard_permissions_json(bool accessibility, bool input_monitoring)
{
    OrderedJson out = OrderedJson::object();
    // Insertion order is output order: (true, false) dumps as
    // {"accessibility":true,"input_monitoring":false}, and the test compares that exact text.
    out["accessibility"] = accessibility;
    out["input_monitoring"] = input_monitoring;
    return out;
}

Result<void> open_permission_settings(const platform::KeyboardAccess& access)
{
    // Only accessibility decides here. Access with accessibility but no input monitoring still
    // gets the error, and the reverse succeeds.
    if (access.accessibility_trusted())
        return Error("No permission is missing");
    return success();
}

// The two permission requests, which also take a clock, are marked Runs::Task. The status queries
// and the settings command are marked Runs::Main.
std::vector<desktop::CommandSpec> app_commands()
{
    return {
        {"mic_permission_status", Runs::Main, [](CommandContext& ctx) {
             return Outcome::success(mic_permission_status(*mic_authorization(ctx.app)));
         }},
        {"mic_request_permission", Runs::Task, [](CommandContext& ctx) {
             return Outcome::success(request_mic_permission(*mic_authorization(ctx.app), audio_backend(ctx.app), permission_clock(ctx.app)));
         }},
        {"hotkey_permission_status", Runs::Main, [](CommandContext& ctx) {
             // Kept in a local so that both flags below are read from the same access object.
             auto access = hotkey::keyboard_access(ctx.app);
             bool accessibility = access->accessibility_trusted();
             bool input_monitoring = access->input_monitoring_allowed();
             OrderedJson status = keyboard_permissions_json(accessibility, input_monitoring);
             // Keyboard access is not all that Hold-Y needs here: the setup's summon step asks for the rest.
             std::optional<std::string> problem = hotkey::hold_y_problem(ctx.app);
             // The key is present even without a problem, as null, so a reader can tell "no
             // problem" from an answer that lacks the field. Both branches are wrapped in
             // OrderedJson because the conditional needs one common type.
             status["hold_y_problem"] = problem ? OrderedJson(*problem) : OrderedJson(nullptr);
             return Outcome::success(status);
         }},
        {"hotkey_request_permission", Runs::Task, [](CommandContext& ctx) {
             // The blocking work gets its own copy of the identifier.
             std::string bundle_identifier = k_bundle_identifier;
             return Outcome::success(request_keyboard_permission(*hotkey::keyboard_access(ctx.app), bundle_identifier, permission_clock(ctx.app)));
         }},
        {"open_permission_settings", Runs::Main, [](CommandContext& ctx) {
             return Outcome::from(open_permission_settings(*hotkey::keyboard_access(ctx.app)));
         }},
    };
}

} // namespace zuvo::lib
