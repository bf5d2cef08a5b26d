// The running summon: the chord through the global-shortcut facility, or Hold-Y through the key hook.
// Thread affinity: apply/switch/register on the UI thread; active_chord() from any thread.
#pragma once

#include <optional>
#include <string>

#include "common/clock.h"
#include "common/result.h"
#include "desktop/app.h"
#include "hotkey/notice.h"
#include "settings/settings.h"

namespace zuvo::hotkey {

struct KeyboardPermissions {
    bool accessibility = false;
    bool input_monitoring = false;
};

// On X11 both are granted exactly when the display opens.
KeyboardPermissions keyboard_permissions();

// The chord registered as the summon shortcut; none in Hold-Y mode.
std::optional<std::string> active_chord();

// Parses and registers `chord`; its presses log "summon fired (chord)" and send hotkey:summon to the
// mascot window. Errors: "invalid shortcut '{}': {}" and "could not register '{}': {}".
Result<void> register_chord(desktop::App&, const std::string& chord);

// Unregisters every shortcut, forgets the active chord and, in chord mode, registers the settings' chord.
Result<void> switch_chord(desktop::App&, const settings::Settings&);

// Makes the running summon follow `summon` (chord or Hold-Y). `prompt_allowed` lets Hold-Y ask for
// the keyboard permission.
Result<void> apply_summon_settings(desktop::App&, const settings::Summon&, bool prompt_allowed);

// The start-up's summon: apply the settings (once in Hold-Y mode, up to 7 times 150 ms apart in chord
// mode); when that fails, register the chord as a fallback (up to 7 times) and store the notice for the
// chat page. Never fails: problems are warnings and the notice.
void apply_summon_at_start(desktop::App&, const settings::Settings&, const Clock& clock = Clock::real());

// The notice of a start that fell back to `chord`.
Notice fallback_notice(const std::string& chord, bool accessibility_trusted);

// Unregisters every shortcut of the application; the facility's error text.
Result<void> unregister_all_shortcuts(desktop::App&);

} // namespace zuvo::hotkey
