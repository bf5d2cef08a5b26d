// A start of the application that cannot go on, told where the user sees it.
// Thread affinity: the main thread, before or instead of the event loop.
#pragma once

#include <string>

namespace zuvo::desktop {

// The log file of the starts that could not run, in the log folder.
inline constexpr const char* k_start_log = "zuvo.log";

// Writes `line` to standard error and to the log (an error line, on standard output and in the log
// folder's zuvo.log), and shows it in a dialog when a
// display can be opened (not under ZUVO_AUTOMATION=1, where a test reads standard error); returns once
// the dialog is closed. A start from the desktop has no terminal, so the dialog is what the user
// sees. The caller ends the process.
void report_start_failure(const std::string& line);

} // namespace zuvo::desktop
