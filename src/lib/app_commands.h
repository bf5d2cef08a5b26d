// Commands answered by the dispatcher itself: the permission queries of the setup wizard and the
// permission fix of the chat page's notice (and, as their modules land, the application-level ones).
#pragma once

#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "desktop/commands.h"
#include "platform/keyboard_access.h"
#include "platform/mic_permission.h"

namespace zuvo::lib {

// "authorized", "not-determined", "denied", "restricted" or "unknown".
std::string mic_permission_status(const platform::MicAuthorization&);
// {"accessibility": boolean, "input_monitoring": boolean}.
OrderedJson keyboard_permissions_json(bool accessibility, bool input_monitoring);
// "No permission is missing" when keyboard access is there; otherwise nothing on this system
// needs opening (there is no settings pane that grants it).
Result<void> open_permission_settings(const platform::KeyboardAccess&);

std::vector<desktop::CommandSpec> app_commands();

} // namespace zuvo::lib
