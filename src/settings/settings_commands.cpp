// The settings commands, in the order set_settings runs its steps: read, sanitise, check the chord,
// apply the summon, save, hold, announce.
#include "settings/settings_commands.h"

#include "common/format.h"
#include "desktop/app.h"
#include "desktop/chord.h"
#include "desktop/store.h"

namespace zuvo::settings {

using desktop::CommandContext;
using desktop::Outcome;
using desktop::Runs;

namespace {

Outcome answer(const Result<Settings>& settings)
{
    if (!settings.ok())
        return Outcome::failure(settings.error_text());
    return Outcome::success(settings_to_ordered(*settings));
}

} // namespace

Result<void> validate_chord(const std::string& chord)
{
    auto parsed = desktop::parse_chord(chord);
    if (!parsed.ok())
        return Error(format("'{}' is not a valid shortcut: {}", chord, parsed.error_text()));
    if (parsed->modifiers == 0)
        return Error(format("'{}' needs at least one modifier key (Ctrl, Alt, Shift or Cmd)", chord));
    return success();
}

Result<void> store_settings(desktop::Stores& stores, const Settings& settings)
{
    auto store = stores.open(k_settings_file);
    if (!store.ok())
        return store.error();
    auto previous = (*store)->get(k_settings_key);
    auto saved = save_settings(stores, settings);
    // Left in memory, the failed record would reach the file with the next deferred save while the
    // running application holds the previous one.
    if (!saved.ok())
        (*store)->restore(k_settings_key, std::move(previous));
    return saved;
}

void announce_settings(desktop::App& app, const Settings& settings)
{
    // The event path queues without failing; a failure to deliver is the web host's to report.
    app.emit("settings:changed", settings_to_json(settings));
}

Settings get_settings(desktop::App& app) { return app.state<SettingsState>()->get(); }

Result<Settings> set_settings(desktop::App& app, const SummonApplier& apply, const OrderedJson& value)
{
    auto read = settings_from_value(value);
    if (!read.ok())
        return Error(desktop::invalid_args("settings", "set_settings", read.error_text()));
    Settings settings = sanitize_settings(std::move(read).value());
    // Checked in both modes: Hold-Y falls back to this chord when the key hook cannot run.
    ZUVO_TRY(validate_chord(settings.summon.chord));
    ZUVO_TRY(apply(app, settings.summon, true));
    ZUVO_TRY(store_settings(*app.state<desktop::Stores>(), settings));
    app.state<SettingsState>()->set(settings);
    announce_settings(app, settings);
    return settings;
}

std::vector<desktop::CommandSpec> settings_commands(SummonApplier apply)
{
    return {
        {"get_settings", Runs::Main, [](CommandContext& ctx) { return Outcome::success(settings_to_ordered(get_settings(ctx.app))); }},
        {"set_settings", Runs::Main, {{"settings", desktop::ArgKind::Json}}, [apply = std::move(apply)](CommandContext& ctx) {
             ZUVO_ARG(value, desktop::arg_value(ctx.call, "settings"));
             return answer(set_settings(ctx.app, apply, value));
         }},
    };
}

} // namespace zuvo::settings
