// The summon modes. The chord goes through the framework's global shortcuts; Hold-Y starts the key hook.
#include "hotkey/summon.h"

#include <algorithm>
#include <mutex>

#include "common/log.h"
#include "desktop/chord.h"
#include "desktop/shortcuts.h"
#include "hotkey/notice.h"

// Last: Xlib defines macros such as None and Bool.
#include <X11/Xlib.h>

namespace zuvo::hotkey {

namespace {

constexpr const char* k_target = "app_lib::hotkey";

std::mutex g_chord_mutex;
std::optional<std::string> g_active_chord;

void set_active_chord(std::optional<std::string> chord)
{
    std::lock_guard lock(g_chord_mutex);
    g_active_chord = std::move(chord);
}

std::shared_ptr<desktop::GlobalShortcuts> shortcuts_of(desktop::App& app)
{
    return app.states().try_get<desktop::GlobalShortcuts>();
}

// The pending notice is withdrawn once the summon works as configured.
void clear_notice(desktop::App& app)
{
    if (auto notices = app.states().try_get<NoticeState>(); notices && notices->clear())
        app.emit_to("chat", "app:notice", "null");
}

// The Hold-Y key hook. Until the detector lands its start is refused.
Result<void> start_key_hook(desktop::App&, std::uint32_t)
{
    return Error("the Hold-Y key hook is not available in this build");
}

} // namespace

KeyboardPermissions keyboard_permissions()
{
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return {};
    XCloseDisplay(display);
    return {true, true};
}

std::optional<std::string> active_chord()
{
    std::lock_guard lock(g_chord_mutex);
    return g_active_chord;
}

Result<void> unregister_all_shortcuts(desktop::App& app)
{
    auto shortcuts = shortcuts_of(app);
    if (!shortcuts)
        return success();
    return shortcuts->unregister_all();
}

Result<void> register_chord(desktop::App& app, const std::string& chord)
{
    auto parsed = desktop::parse_chord(chord);
    if (!parsed.ok())
        return Error(zuvo::format("invalid shortcut '{}': {}", chord, parsed.error_text()));
    auto shortcuts = shortcuts_of(app);
    if (!shortcuts)
        return Error(zuvo::format("could not register '{}': {}", chord, "global shortcuts are not available"));
    auto registered = shortcuts->register_chord(*parsed, [&app](desktop::ShortcutState state) {
        if (state != desktop::ShortcutState::Pressed)
            return;
        log::info(k_target, "summon fired (chord)");
        app.emit_to("mascot", "hotkey:summon", "null");
    });
    if (!registered.ok())
        return Error(zuvo::format("could not register '{}': {}", chord, registered.error_text()));
    log::info(k_target, "summon chord registered");
    return success();
}

Result<void> switch_chord(desktop::App& app, const settings::Settings& settings)
{
    ZUVO_TRY(unregister_all_shortcuts(app));
    set_active_chord(std::nullopt);
    if (settings.summon.mode != settings::SummonMode::Chord)
        return success();
    ZUVO_TRY(register_chord(app, settings.summon.chord));
    set_active_chord(settings.summon.chord);
    return success();
}

Result<void> apply_summon_settings(desktop::App& app, const settings::Summon& summon, bool prompt_allowed)
{
    if (summon.mode == settings::SummonMode::Chord) {
        ZUVO_TRY(unregister_all_shortcuts(app));
        set_active_chord(std::nullopt);
        ZUVO_TRY(register_chord(app, summon.chord));
        set_active_chord(summon.chord);
        clear_notice(app);
        return success();
    }
    auto permissions = keyboard_permissions();
    log::info(k_target, "keyboard permissions: accessibility={}, input monitoring={}", permissions.accessibility,
        permissions.input_monitoring);
    if (!permissions.accessibility && !prompt_allowed)
        return Error("Hold-Y needs Accessibility permission");
    std::uint32_t hold = std::clamp<std::uint32_t>(summon.threshold_ms, 250, 900);
    ZUVO_TRY(start_key_hook(app, hold));
    ZUVO_TRY(unregister_all_shortcuts(app));
    set_active_chord(std::nullopt);
    clear_notice(app);
    return success();
}

namespace {

template<typename F>
Result<void> with_retries(int calls, const Clock& clock, F&& attempt)
{
    auto result = attempt();
    for (int i = 1; i < calls && !result.ok(); ++i) {
        clock.sleep_for(std::chrono::milliseconds(150));
        result = attempt();
    }
    return result;
}

} // namespace

Notice fallback_notice(const std::string& chord, bool accessibility_trusted)
{
    if (accessibility_trusted)
        return Notice {zuvo::format("Hold-Y is unavailable. Using {} instead.", chord), std::nullopt};
    return Notice {zuvo::format("Hold-Y needs keyboard permission. Using {} instead until it is granted.", chord),
        std::string(k_fix_permissions)};
}

void apply_summon_at_start(desktop::App& app, const settings::Settings& settings, const Clock& clock)
{
    const int calls = settings.summon.mode == settings::SummonMode::Chord ? 7 : 1;
    auto applied = with_retries(calls, clock, [&] { return apply_summon_settings(app, settings.summon, false); });
    if (applied.ok())
        return;
    log::warn(k_target, "long-press hook unavailable ({}); using the chord fallback", applied.error_text());
    settings::Settings fallback = settings;
    fallback.summon.mode = settings::SummonMode::Chord;
    auto switched = with_retries(7, clock, [&] { return switch_chord(app, fallback); });
    if (!switched.ok())
        log::warn(k_target, "chord fallback could not be registered: {}", switched.error_text());
    auto permissions = keyboard_permissions();
    if (auto notices = app.states().try_get<NoticeState>())
        notices->set(fallback_notice(settings.summon.chord, permissions.accessibility));
}

} // namespace zuvo::hotkey
