// The key tap over X11: its own connection and thread, synchronous grabs of the Y keys, XTest re-posts.
#pragma once

#include "hotkey/hook.h"

namespace zuvo::hotkey {

// The runner that start_hook hands to the hook thread in the real application.
TapRunner x11_tap_runner();

// The start's check on a trial connection, closed again at once: the session, the XKB and XTEST
// extensions, and the grabs of the Y keys (one try).
TapCheck x11_tap_check();

// Why Hold-Y cannot work in this session before anything is tried, if it cannot (a Wayland session).
std::optional<std::string> x11_session_problem();

} // namespace zuvo::hotkey
