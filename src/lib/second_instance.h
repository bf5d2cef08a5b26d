// A second start of the application becomes a summon of the running one.
// Thread affinity: UI thread.
#pragma once

#include <string_view>

#include "common/result.h"
#include "desktop/app.h"
#include "desktop/single_instance.h"

namespace zuvo::lib {

// Sends `event` with the payload null to the mascot window only.
Result<void> emit_to_mascot(desktop::App&, std::string_view event);

// The single-instance callback: a summon of the mascot page, kept until the page asks when it does not
// listen yet (keep_summon_until_asked). The second start's arguments and folder are not looked at.
void on_second_instance(desktop::App&, desktop::InstanceMessage);

} // namespace zuvo::lib
