// get_settings and set_settings: read, sanitise, test the chord, apply, save, hold, announce.
#include "settings/settings_commands.h"

#include "common/format.h"
#include "common/log.h"
#include "desktop/chord.h"
#include "desktop/store.h"
#include "settings/savings.h"

namespace zuvo::settings {

using desktop::CommandContext;
using desktop::Outcome;

Result<void> apply_summon(desktop::App& app, const Summon& summon, bool allow_prompt)
{
    auto port = app.states().try_get<SummonPort>();
    if (!port || !port->apply)
        return success();
    return port->apply(app, summon, allow_prompt);
}

Result<void> validate_chord(const std::string& chord)
{
    auto parsed = desktop::parse_chord(chord);
    if (!parsed.ok())
        return Error(format("'{}' is not a valid shortcut: {}", chord, parsed.error_text()));
    if (parsed->modifiers == 0)
        return Error(format("'{}' needs at least one modifier key (Ctrl, Alt, Shift or Cmd)", chord));
    return success();
}

void announce_settings(desktop::App& app, const Settings& settings)
{
    // Delivery is queued to the UI loop and cannot fail here; a window that is gone simply misses it.
    app.emit("settings:changed", settings_to_json(settings));
}

namespace {

Outcome get_settings(CommandContext& ctx)
{
    auto state = ctx.app.state<SettingsState>();
    return Outcome::success(settings_to_ordered(state->get()));
}

Outcome set_settings(CommandContext& ctx)
{
    ZUVO_ARG(value, desktop::arg_value(ctx.call, "settings"));
    auto read = settings_from_value(value);
    if (!read.ok())
        return Outcome::failure(desktop::invalid_args("settings", "set_settings", read.error_text()));
    auto settings = sanitize_settings(std::move(read).value());
    if (auto valid = validate_chord(settings.summon.chord); !valid.ok())
        return Outcome::failure(valid.error_text());
    if (auto applied = apply_summon(ctx.app, settings.summon, true); !applied.ok())
        return Outcome::failure(applied.error_text());
    if (auto saved = save_settings(ctx.app, settings); !saved.ok())
        return Outcome::failure(saved.error_text());
    ctx.app.state<SettingsState>()->set(settings);
    announce_settings(ctx.app, settings);
    return Outcome::success(settings_to_ordered(settings));
}

} // namespace

std::vector<desktop::CommandSpec> commands()
{
    std::vector<desktop::CommandSpec> table = {
        {"get_settings", desktop::Runs::Main, get_settings},
        {"set_settings", desktop::Runs::Main, set_settings},
    };
    for (auto& spec : savings_commands())
        table.push_back(std::move(spec));
    return table;
}

} // namespace zuvo::settings
