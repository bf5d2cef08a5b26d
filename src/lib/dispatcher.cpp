// The command dispatcher: exact name match, main-thread or task execution, one answer per call.
#include "lib/dispatcher.h"

#include <memory>
#include <unordered_map>

#include "audio/audio_commands.h"
#include "common/log.h"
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
#include "vocabulary/commands.h"
#include "windows/windows.h"

namespace zuvo::lib {

using desktop::Answer;
using desktop::Call;
using desktop::CommandContext;
using desktop::CommandSpec;
using desktop::Outcome;
using desktop::Responder;
using desktop::Runs;

std::vector<CommandSpec> command_table()
{
    std::vector<CommandSpec> table;
    auto add = [&table](std::vector<CommandSpec> rows) {
        for (auto& row : rows)
            table.push_back(std::move(row));
    };
    // One line per module that answers commands.
    add(audio::commands());
    add(menu_commands());
    add(hotkey::commands());
    // The flag lives with the process start.
    add({{"take_launch_summon", Runs::Main, [](desktop::CommandContext&) { return Outcome::success(take_launch_summon()); }}});
    add(listener::commands());
    add(models::commands());
    add(ollama::commands());
    add(stt::commands());
    add(settings::settings_commands(hotkey::apply_summon_settings));
    add(settings::savings_commands());
    add(vocabulary::commands());
    add(setup::commands());
    add(app_commands());
    add(reset_commands(hotkey::apply_summon_settings));
    add(windows::commands());
    return table;
}

namespace {

Answer run_body(desktop::App& app, const CommandSpec& spec, const Call& call)
{
    CommandContext ctx {app, call};
    try {
        return spec.body(ctx).answer();
    } catch (const std::exception& e) {
        log::error("app_lib", "command {} failed: {}", spec.name, e.what());
        return Answer::failure_text(zuvo::format("command {} failed: {}", spec.name, e.what()));
    }
}

} // namespace

desktop::CommandHandler make_command_handler(desktop::App& app, std::vector<CommandSpec> table)
{
    auto index = std::make_shared<std::unordered_map<std::string, CommandSpec>>();
    for (auto& spec : table) {
        auto [it, inserted] = index->emplace(std::string(spec.name), spec);
        if (!inserted) {
            std::fprintf(stderr, "command %s is in the table twice\n", std::string(spec.name).c_str());
            std::abort();
        }
    }
    return [&app, index](Call call, Responder respond) -> bool {
        auto it = index->find(call.command);
        if (it == index->end())
            return false;
        const CommandSpec& spec = it->second;
        if (spec.runs == Runs::Main) {
            respond(run_body(app, spec, call));
            return true;
        }
        auto shared_call = std::make_shared<Call>(std::move(call));
        app.tasks().spawn([&app, spec, shared_call, respond = std::move(respond)] {
            respond(run_body(app, spec, *shared_call));
        });
        return true;
    };
}

} // namespace zuvo::lib
