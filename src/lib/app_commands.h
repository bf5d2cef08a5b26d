// Commands answered by the dispatcher itself: the permission queries of the setup wizard and the
// permission fix of the chat page's notice (and, as their modules land, the application-level ones).
#pragma once

#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "desktop/app.h"
#include "desktop/commands.h"
#include "platform/keyboard_access.h"
#include "platform/mic_permission.h"
#include "settings/settings.h"

namespace zuvo::lib {

// "authorized", "not-determined", "denied", "restricted" or "unknown".
std::string mic_permission_status(const platform::MicAuthorization&);
// {"accessibility": boolean, "input_monitoring": boolean}.
OrderedJson keyboard_permissions_json(bool accessibility, bool input_monitoring);
// "No permission is missing" when keyboard access is there; otherwise nothing on this system
// needs opening (there is no settings pane that grants it).
Result<void> open_permission_settings(const platform::KeyboardAccess&);

// Puts back the default settings (summon applied first, then saved, held and announced), an empty
// word list and zero savings; the first failing step's text, and the later steps do not run.
Result<settings::Settings> reset_everything(desktop::App&);

std::vector<desktop::CommandSpec> app_commands();

} // namespace zuvo::lib
