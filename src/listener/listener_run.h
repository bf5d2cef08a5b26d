// The summon listener process: its setup step and the loop thread that rests while the application
// runs and otherwise watches for the summon itself. Setup on the UI thread; the loop on its own.
#pragma once

#include <filesystem>
#include <string>

#include "common/result.h"
#include "desktop/app.h"
#include "listener/opener.h"

namespace zuvo::listener {

// The listener application's setup step: takes summon-listener.lock (a second copy logs and ends
// the process with code 0) and starts the loop thread.
Result<void> start_summon_listener(desktop::App&);

// Registers `chord` as the listener's summon shortcut, retrying a refused grab while the application
// that just quit still holds it. Logs its outcome; no result.
void listen_for_shortcut(desktop::App&, const std::string& chord, Openings&, const Clock& clock = Clock::real());

} // namespace zuvo::listener
