// The running summon: Hold-Y through the key hook, or the chord through the global-shortcut facility;
// the start-up fallback to the chord and the keyboard-permission watch.
// Thread affinity: the functions run on the UI thread or the permission watcher; all are safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/result.h"
#include "desktop/app.h"
#include "desktop/commands.h"
#include "hotkey/hook.h"
#include "platform/keyboard_access.h"
#include "settings/settings.h"

namespace zuvo::hotkey {

// Registers HookState (over the X11 tap unless one is managed already) and an empty NoticeState.
void manage_summon_states(desktop::App&);

// The keyboard access the summon reads: a managed KeyboardAccess (tests), else the system's.
std::shared_ptr<platform::KeyboardAccess> keyboard_access(desktop::App&);

// Why Hold-Y could not be put into effect now, found by the hook's own start check (X11 session, XKB
// and XTEST, the Y keys free to grab); none when it could, or when it is in effect already.
std::optional<std::string> hold_y_problem(desktop::App&);

// The chord registered as the summon shortcut; none in Hold-Y mode and after a failed registration.
std::optional<std::string> active_chord();

// The summon callback of the application: hotkey:summon to the mascot window.
void emit_summon(desktop::App&);

// Parses and registers `chord`; its presses log "summon fired (chord)" and summon.
// Errors: "invalid shortcut '{}': {}" and "could not register '{}': {}".
Result<void> register_chord(desktop::App&, const std::string& chord);

// Unregisters every shortcut, forgets the active chord and, in chord mode, registers the section's chord.
Result<void> switch_chord(desktop::App&, const settings::Summon&);

// Makes the running summon follow `summon`; `allow_prompt` lets Hold-Y ask for the keyboard permission.
Result<void> apply_summon_settings(desktop::App&, const settings::Summon&, bool allow_prompt);

// Unregisters every shortcut of the application; the facility's error text.
Result<void> unregister_all_shortcuts(desktop::App&);

// The setup step's summon: apply (7 attempts in chord mode), else the chord as a fallback and a notice.
void apply_summon_at_start(desktop::App&, const settings::Summon&, const Clock& clock = Clock::real());
// After a refused settings change: the summon follows the held section again as at the start, the
// notice of a fallback sent to the chat page at once.
void restore_summon(desktop::App&, const settings::Summon&, const Clock& clock = Clock::real());

// One look of the permission watcher: reacts when the permission changed since `last` (updated).
void permission_watch_step(desktop::App&, bool& last);
// Starts the thread that looks every 2 s for the life of the process.
void start_permission_watch(desktop::App&);

// summon_set_paused, summon_capture_start, summon_capture_end and get_notice.
std::vector<desktop::CommandSpec> commands();

} // namespace zuvo::hotkey
