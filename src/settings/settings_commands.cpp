// The settings commands, in the order set_settings runs its steps: read, sanitise, check the chord,
// apply the summon, save, hold, announce.
#include "settings/settings_commands.h"

#include "common/format.h"
#include "common/unicode.h"
#include "desktop/app.h"
#include "desktop/chord.h"
#include "desktop/shortcuts.h"
#include "desktop/store.h"

namespace zuvo::settings {

using desktop::CommandContext;
using desktop::Outcome;
using desktop::Runs;

namespace {

// A device is picked by its whole name, so a longer one is refused rather than cut; the bound keeps
// settings.json far below the size the store reads back.
constexpr std::size_t k_device_name_limit = 4096;

// A summon chord that another program holds is refused as {kind, message}, so that a page can offer
// another chord; every other refusal is its text.
Outcome answer(const Result<Settings>& settings)
{
    if (!settings.ok() && settings.error().code == desktop::k_chord_taken)
        return Outcome::failure(OrderedJson {{"kind", "chord-taken"}, {"message", settings.error_text()}});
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

void announce_settings(desktop::App& app, const Settings& settings)
{
    // The event path queues without failing; a failure to deliver is the web host's to report.
    app.emit("settings:changed", settings_to_json(settings));
}

void put_back_summon(desktop::App& app, const SummonRestorer& restore, const Settings& refused)
{
    const Summon held = app.state<SettingsState>()->get().summon;
    if (refused.summon != held)
        restore(app, held);
}

Result<void> apply_and_save(desktop::App& app, const SummonApplier& apply, const SummonRestorer& restore, const Settings& settings,
                           const std::function<Result<void>()>& save)
{
    // The summon follows what is held and stored, never a refused record: an apply that fails half
    // way (a chord refused after the one before was given up) is put back as well as a failed save.
    auto refused = [&](Result<void> failure) {
        put_back_summon(app, restore, settings);
        return failure;
    };
    if (auto applied = apply(app, settings.summon, true); !applied.ok())
        return refused(std::move(applied));
    // The code of a refusal is the summon's: a failed save keeps its text, not its errno.
    if (auto saved = save(); !saved.ok())
        return refused(Error(saved.error_text()));
    return success();
}

void hold_settings(desktop::App& app, const Settings& settings)
{
    app.state<SettingsState>()->set(settings);
    announce_settings(app, settings);
}

Result<void> change_settings(desktop::App& app, const SummonApplier& apply, const SummonRestorer& restore, const Settings& settings)
{
    ZUVO_TRY(apply_and_save(app, apply, restore, settings, [&] { return save_settings(app, settings); }));
    hold_settings(app, settings);
    return success();
}

Settings get_settings(desktop::App& app) { return app.state<SettingsState>()->get(); }

Result<Settings> set_settings(desktop::App& app, const SummonApplier& apply, const SummonRestorer& restore, const OrderedJson& value)
{
    auto read = settings_from_value(value);
    if (!read.ok())
        return Error(desktop::invalid_args("settings", "set_settings", read.error_text()));
    Settings settings = sanitize_settings(std::move(read).value());
    if (settings.microphone.device && unicode::length(*settings.microphone.device) > k_device_name_limit)
        return Error(desktop::invalid_args("settings", "set_settings",
            format("microphone.device: longer than {} characters", k_device_name_limit)));
    // Checked in both modes: Hold-Y falls back to this chord when the key hook cannot run.
    ZUVO_TRY(validate_chord(settings.summon.chord));
    ZUVO_TRY(change_settings(app, apply, restore, settings));
    return settings;
}

std::vector<desktop::CommandSpec> settings_commands(SummonApplier apply, SummonRestorer restore)
{
    return {
        {"get_settings", Runs::Main, [](CommandContext& ctx) { return Outcome::success(settings_to_ordered(get_settings(ctx.app))); }},
        {"set_settings", Runs::Main, {{"settings", desktop::ArgKind::Json}}, [apply = std::move(apply), restore = std::move(restore)](CommandContext& ctx) {
             ZUVO_ARG(value, desktop::arg_value(ctx.call, "settings"));
             return answer(set_settings(ctx.app, apply, restore, value));
         }},
    };
}

} // namespace zuvo::settings
