// The settings commands: get_settings and set_settings, and the apply, save, hold and announce steps
// that reset_everything shares. Thread affinity: main thread (the commands); announce from any thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "desktop/commands.h"
#include "settings/settings.h"

namespace zuvo::settings {

// Makes the running summon follow a summon section; `prompt_allowed` lets Hold-Y ask for the keyboard
// permission. The summon code provides it (the settings know nothing of shortcuts or hooks).
using SummonApplier = std::function<Result<void>(desktop::App&, const Summon&, bool prompt_allowed)>;

// The chord test of set_settings: "'{}' is not a valid shortcut: {}" with the parser's explanation,
// or "'{}' needs at least one modifier key (Ctrl, Alt, Shift or Cmd)".
Result<void> validate_chord(const std::string& chord);

// Saves the record to settings.json now. After a failed save the store holds the previous record
// again with no save pending, so the file stays as it was and agrees with the held record.
Result<void> store_settings(desktop::Stores&, const Settings&);

// Sends settings:changed with the record to every window.
void announce_settings(desktop::App&, const Settings&);

// The command bodies. `value` is the "settings" argument; its reading errors are argument errors.
Settings get_settings(desktop::App&);
Result<Settings> set_settings(desktop::App&, const SummonApplier&, const OrderedJson& value);

// get_settings and set_settings, with the summon applied through `apply`.
std::vector<desktop::CommandSpec> settings_commands(SummonApplier apply);

} // namespace zuvo::settings
