// The application's command table, one line per module.
#include "lib/dispatcher.h"


#include "attachments/commands.h"
#include "audio/audio_commands.h"
#include "hotkey/summon.h"
#include "lib/app_commands.h"
#include "lib/app_menu.h"
#include "lib/reset_everything.h"
#include "lib/start.h"
#include "listener/agent.h"
#include "models/commands.h"
#include "ollama/commands.h"
#include "settings/savings.h"
#include "settings/settings_commands.h"
#include "setup/setup_state.h"
#include "stt/stt_commands.h"
#include "updates/update_download.h"
#include "vocabulary/commands.h"
#include "windows/windows.h"

namespace zuvo::lib {

using desktop::CommandContext;
using desktop::CommandSpec;
using desktop::Outcome;
using desktop::Runs;

namespace {

// The start's summon, put back after a refused settings change.
void restore_summon(desktop::App& app, const settings::Summon& summon) { hotkey::restore_summon(app, summon); }

} // namespace

// Builds a new table on each call, with rows in the order of the lines below. Command names must
// be unique across the modules, since rows are appended without a look at the names already there.
std::vector<CommandSpec> command_table()
{
    std::vector<CommandSpec> table;
    // The rows come in by value, so they can be moved into the table instead of copied.
    auto add = [&table](std::vector<CommandSpec> rows) {
        for (auto& row : rows)
            table.push_back(std::move(row));
    };
    // One line per module that answers commands.
    add(attachments::commands());
    add(audio::commands());
    add(menu_commands());
    add(hotkey::commands());
    // The flag lives with the process start.
    add({{"take_launch_summon", Runs::Main, [](desktop::CommandContext&) { return Outcome::success(take_launch_summon()); }}});
    add(listener::commands());
    // The models' rows get the system probe and the models ollama holds as arguments, which makes
    // this line the joint between the two modules.
    add(models::commands(models::system_probe(), ollama::held_models()));
    add(ollama::commands());
    add(stt::commands());
    // The first function applies a new summon, the second puts the old one back when the change is
    // refused.
    add(settings::settings_commands(hotkey::apply_summon_settings, restore_summon));
    add(settings::savings_commands());
    add(vocabulary::commands());
    add(setup::commands());
    add(app_commands());
    // Resetting gets the same pair as the settings commands, so both change the summon in the same
    // way.
    add(reset_commands(hotkey::apply_summon_settings, restore_summon));
    add(windows::commands());
    add(updates::commands());
    return table;
}

} // namespace zuvo::lib
