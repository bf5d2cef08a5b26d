// The summon listener process: its setup step and the loop thread that rests while the application
// runs and otherwise watches for the summon itself. Setup on the UI thread; the loop on its own.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"
#include "desktop/app.h"
#include "listener/opener.h"

namespace zuvo::listener {

// The listener-only program's file name. `zuvo --summon-listener` becomes that program when it is
// installed beside it, so that the application's libraries stay out of a process that runs all session.
inline constexpr const char* k_listener_program = "zuvo-summon-listener";

// The listener-only program of the Zuvo executable `program`: in its folder, or in ../lib/zuvo from
// it (a package's layout); none when there is none.
std::optional<std::filesystem::path> listener_program_of(const std::filesystem::path& program);

// The listener application: logging (also to summon-listener.log) and system-wide shortcuts, no
// windows. `program` is the Zuvo executable it opens and watches for an upgrade; empty when its path
// could not be found. Ends the process.
[[noreturn]] void run_listener_application(std::filesystem::path program);

// The listener application's setup step: takes summon-listener.lock (a second copy logs and ends
// the process with code 0) and starts the loop thread.
Result<void> start_summon_listener(desktop::App&, std::filesystem::path program);

// Registers `chord` as the listener's summon shortcut, retrying a refused grab while the application
// that just quit still holds it. Logs its outcome; no result.
void listen_for_shortcut(desktop::App&, const std::string& chord, Openings&, const Clock& clock = Clock::real());

} // namespace zuvo::listener
