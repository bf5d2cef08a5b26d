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
// After a refused change: makes the running summon follow the held section again, as the start does
// (with its fallbacks); it reports nothing.
using SummonRestorer = std::function<void(desktop::App&, const Summon&)>;

// The chord test of set_settings: "'{}' is not a valid shortcut: {}" with the parser's explanation,
// or "'{}' needs at least one modifier key (Ctrl, Alt, Shift or Cmd)".
Result<void> validate_chord(const std::string& chord);

// Makes the summon follow the record, saves it to settings.json, holds it and announces it. A failed
// apply or save puts the held record's summon back with `restore` (when the record's differs), so a
// refused record takes no effect anywhere (the summon, the file, the held record and the store's
// memory keep the previous one).
Result<void> change_settings(desktop::App&, const SummonApplier& apply, const SummonRestorer& restore, const Settings&);

// change_settings in two halves, for a change that writes more than the settings (reset_everything):
// the summon made to follow the record and `save` run, which writes the record with the rest (a
// failure of either puts the summon back), then, once it is written, the record held and announced.
Result<void> apply_and_save(desktop::App&, const SummonApplier& apply, const SummonRestorer& restore, const Settings&,
                           const std::function<Result<void>()>& save);
void hold_settings(desktop::App&, const Settings&);
// After a step of a change to `refused` failed: the summon follows the held record again (nothing to
// do when the two summon sections agree).
void put_back_summon(desktop::App&, const SummonRestorer& restore, const Settings& refused);

// Sends settings:changed with the record to every window.
void announce_settings(desktop::App&, const Settings&);

// The command bodies. `value` is the "settings" argument; its reading errors are argument errors.
Settings get_settings(desktop::App&);
Result<Settings> set_settings(desktop::App&, const SummonApplier&, const SummonRestorer&, const OrderedJson& value);

// get_settings and set_settings, with the summon applied through `apply` and put back through `restore`.
std::vector<desktop::CommandSpec> settings_commands(SummonApplier apply, SummonRestorer restore);

} // namespace zuvo::settings
