// The summon modes: Hold-Y or the chord, the start-up fallback and the permission watch.
#include "hotkey/summon.h"

#include <functional>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "common/thread.h"
#include "desktop/chord.h"
#include "desktop/shortcuts.h"
#include "hotkey/notice.h"
#include "hotkey/x11_key_tap.h"

namespace zuvo::hotkey {

namespace {

constexpr const char* k_target = "app_lib::hotkey";
constexpr int k_start_attempts = 7;
constexpr auto k_start_retry = std::chrono::milliseconds(150);
constexpr auto k_watch_period = std::chrono::seconds(2);

std::mutex g_chord_mutex;
std::optional<std::string> g_active_chord;

void set_active_chord(std::optional<std::string> chord)
{
    std::lock_guard lock(g_chord_mutex);
    g_active_chord = std::move(chord);
}

settings::Summon as_chord(settings::Summon summon)
{
    summon.mode = settings::SummonMode::Chord;
    return summon;
}

// The notices name the chord as the user sees its keys (Ctrl+Shift+Y), not as it is stored, and only a
// summon that works: a chord that could not be registered is named with why, never as the one in use.
constexpr const char* k_nothing_summons = "Nothing summons Zuvo now; choose another shortcut in Settings.";

// Why a chord could not be registered, in the user's words where they are known.
std::string chord_problem(const Error& error)
{
    if (error.code == desktop::k_chord_taken)
        return "another program holds it";
    return error.text;
}

// The notice after the summon set failed with `hold_y_error`: the chord standing in for Hold-Y when
// `chord_registered` succeeded, else that nothing summons, and why.
Notice fallback_notice(const settings::Summon& summon, bool trusted, const std::string& hold_y_error,
    const Result<void>& chord_registered)
{
    const std::string chord = desktop::chord_label(summon.chord);
    if (chord_registered.ok()) {
        if (!trusted)
            return {zuvo::format("Hold-Y needs keyboard permission. Using {} instead until it is granted.", chord),
                    std::string(k_fix_permissions), summon.chord};
        return {zuvo::format("Hold-Y is unavailable. Using {} instead.", chord), std::nullopt, summon.chord};
    }
    const std::string why = chord_problem(chord_registered.error());
    if (summon.mode == settings::SummonMode::Chord)
        return {zuvo::format("{} does not work: {}. {}", chord, why, k_nothing_summons), std::nullopt, std::nullopt};
    if (!trusted)
        return {zuvo::format("Hold-Y needs keyboard permission, and {} does not work: {}. {}", chord, why, k_nothing_summons),
                std::string(k_fix_permissions), std::nullopt};
    return {zuvo::format("Hold-Y is unavailable ({}), and {} does not work: {}. {}", hold_y_error, chord, why, k_nothing_summons),
            std::nullopt, std::nullopt};
}

} // namespace

void manage_summon_states(desktop::App& app)
{
    app.states().manage(std::make_shared<HookState>(x11_tap_runner(), x11_tap_check()));
    app.states().manage(std::make_shared<NoticeState>());
}

std::shared_ptr<platform::KeyboardAccess> keyboard_access(desktop::App& app)
{
    if (auto access = app.states().try_get<platform::KeyboardAccess>())
        return access;
    return platform::system_keyboard_access();
}

std::optional<std::string> hold_y_problem(desktop::App& app)
{
    auto hook = app.states().try_get<HookState>();
    if (!hook)
        return std::nullopt;
    if (auto problem = hook->start_problem())
        return problem->message;
    return std::nullopt;
}

std::optional<std::string> active_chord()
{
    std::lock_guard lock(g_chord_mutex);
    return g_active_chord;
}

void emit_summon(desktop::App& app) { app.emit_to("mascot", "hotkey:summon", "null"); }

Result<void> unregister_all_shortcuts(desktop::App& app)
{
    auto shortcuts = app.states().try_get<desktop::GlobalShortcuts>();
    if (!shortcuts)
        return success();
    return shortcuts->unregister_all();
}

Result<void> register_chord(desktop::App& app, const std::string& chord)
{
    auto parsed = desktop::parse_chord(chord);
    if (!parsed.ok())
        return Error(zuvo::format("invalid shortcut '{}': {}", chord, parsed.error_text()));
    auto shortcuts = app.states().try_get<desktop::GlobalShortcuts>();
    if (!shortcuts)
        return Error(zuvo::format("could not register '{}': {}", chord, "system-wide shortcuts are not available"));
    auto registered = shortcuts->register_chord(*parsed, [&app](desktop::ShortcutState state) {
        if (state != desktop::ShortcutState::Pressed)
            return;
        log::info("app_lib::hotkey::chord", "summon fired (chord)");
        emit_summon(app);
    });
    if (!registered.ok()) // the facility's code tells a chord that another program holds
        return Error(zuvo::format("could not register '{}': {}", chord, registered.error_text()), registered.error().code);
    log::info("app_lib::hotkey::chord", "summon chord registered");
    return success();
}

Result<void> switch_chord(desktop::App& app, const settings::Summon& summon)
{
    ZUVO_TRY(unregister_all_shortcuts(app));
    set_active_chord(std::nullopt);
    if (summon.mode == settings::SummonMode::Chord) {
        ZUVO_TRY(register_chord(app, summon.chord));
        set_active_chord(summon.chord);
    }
    return success();
}

Result<void> apply_summon_settings(desktop::App& app, const settings::Summon& summon, bool allow_prompt)
{
    auto hook = app.states().get<HookState>();
    if (summon.mode == settings::SummonMode::Chord) {
        ZUVO_TRY(switch_chord(app, summon));
        hook->shared()->disable_hook();
        clear_notice(app);
        return success();
    }

    auto access = keyboard_access(app);
    bool trusted = access->accessibility_trusted();
    log::info(k_target, "keyboard permissions: accessibility={}, input monitoring={}", trusted,
              access->input_monitoring_allowed());
    // With the prompt allowed the start goes on and fails with its own text: X11 has no permission prompt.
    if (!trusted && !allow_prompt)
        return Error("Hold-Y needs Accessibility permission");
    if (auto error = start_hook(*hook, [&app] { emit_summon(app); }))
        return Error(error->message);
    hook->shared()->set_hold_time(summon.threshold_ms);
    ZUVO_TRY(switch_chord(app, summon));
    hook->shared()->enable();
    clear_notice(app);
    return success();
}

namespace {

Result<void> with_retries(const Clock& clock, int attempts, const std::function<Result<void>()>& attempt)
{
    Result<void> result = attempt();
    for (int i = 1; i < attempts && !result.ok(); ++i) {
        clock.sleep_for(k_start_retry);
        result = attempt();
    }
    return result;
}

// The summon set failed with `error`: the chord stands in for it where it can, and the notice says
// what works now. `announce` sends the notice at once (at start there is no page yet).
void fall_back_to_chord(desktop::App& app, const settings::Summon& summon, const std::string& error, const Clock& clock,
                        int attempts, bool announce)
{
    settings::Summon fallback = as_chord(summon);
    Result<void> chord = with_retries(clock, attempts, [&] { return switch_chord(app, fallback); });
    if (!chord.ok())
        log::warn(k_target, "chord fallback could not be registered: {}", chord.error_text());
    if (summon.mode == settings::SummonMode::Chord) {
        // The chord is what summons, or nothing does: Hold-Y that a change before may have started is off.
        app.states().get<HookState>()->shared()->disable_hook();
        if (chord.ok()) { // it works after all, as a successful apply leaves it: nothing to tell
            clear_notice(app);
            return;
        }
    }
    bool trusted = keyboard_access(app)->accessibility_trusted();
    post_notice(app, fallback_notice(summon, trusted, error, chord), announce);
}

// Start-up and put-back alike.
void follow_summon(desktop::App& app, const settings::Summon& summon, const Clock& clock, bool announce)
{
    int attempts = summon.mode == settings::SummonMode::Chord ? k_start_attempts : 1;
    Result<void> applied = with_retries(clock, attempts, [&] { return apply_summon_settings(app, summon, false); });
    if (applied.ok())
        return;
    log::warn(k_target, "long-press hook unavailable ({}); using the chord fallback", applied.error_text());
    fall_back_to_chord(app, summon, applied.error_text(), clock, k_start_attempts, announce);
}

} // namespace

// No event: the chat page collects the notice with get_notice when it starts.
void apply_summon_at_start(desktop::App& app, const settings::Summon& summon, const Clock& clock)
{
    follow_summon(app, summon, clock, false);
}

void restore_summon(desktop::App& app, const settings::Summon& summon, const Clock& clock)
{
    follow_summon(app, summon, clock, true);
}

void permission_watch_step(desktop::App& app, bool& last)
{
    bool now = keyboard_access(app)->accessibility_trusted();
    auto settings_state = app.states().try_get<settings::SettingsState>();
    bool was = last;
    last = now;
    if (!settings_state)
        return;
    settings::Summon summon = settings_state->get().summon;
    if (summon.mode != settings::SummonMode::LongpressY)
        return;
    if (was && !now) {
        log::warn(k_target, "keyboard permission was switched off; using the chord instead");
        if (auto hook = app.states().try_get<HookState>())
            hook->shared()->disable_hook();
        Result<void> chord = switch_chord(app, as_chord(summon));
        if (!chord.ok())
            log::warn(k_target, "chord fallback could not be registered: {}", chord.error_text());
        post_notice(app, fallback_notice(summon, false, "Hold-Y needs Accessibility permission", chord), true);
    } else if (!was && now) {
        if (auto applied = apply_summon_settings(app, summon, false); applied.ok()) {
            log::info(k_target, "keyboard permission granted; Hold-Y is on");
        } else {
            log::warn(k_target, "keyboard permission granted but Hold-Y failed: {}", applied.error_text());
            // The notice of the missing permission no longer holds: it says what works now instead.
            fall_back_to_chord(app, summon, applied.error_text(), Clock::real(), 1, true);
        }
    }
}

void start_permission_watch(desktop::App& app)
{
    try {
        start_named("zuvo-permission", [&app](std::stop_token) {
            bool last = keyboard_access(app)->accessibility_trusted();
            for (;;) {
                std::this_thread::sleep_for(k_watch_period);
                try {
                    permission_watch_step(app, last);
                } catch (const std::exception& e) {
                    log::error(k_target, "keyboard permission watch: {}", e.what());
                }
            }
        }, {k_target, "keyboard permission watch"}).detach(); // runs for the life of the process
    } catch (const std::system_error&) {
        // Nothing is reported; the summon works without the watch.
    }
}

std::vector<desktop::CommandSpec> commands()
{
    using desktop::CommandContext;
    using desktop::Outcome;
    using desktop::Runs;
    return {
        {"summon_set_paused", Runs::Main, {{"paused", desktop::ArgKind::Flag}}, [](CommandContext& ctx) {
             ZUVO_ARG(paused, desktop::arg_bool(ctx.call, "paused"));
             auto hook = ctx.app.states().try_get<HookState>();
             if (!hook)
                 return Outcome::success();
             (void)hook->shared()->swap_paused(paused); // a change to paused resets the press
             log::info(k_target, "hold-Y {}", paused ? "paused for Settings" : "resumed");
             return Outcome::success();
         }},
        {"summon_capture_start", Runs::Main, [](CommandContext& ctx) {
             // active_chord stays, so that the end of the capture can restore it.
             return Outcome::from(unregister_all_shortcuts(ctx.app));
         }},
        {"summon_capture_end", Runs::Main, [](CommandContext& ctx) {
             std::optional<std::string> chord = active_chord();
             if (auto unregistered = unregister_all_shortcuts(ctx.app); !unregistered.ok())
                 return Outcome::failure(unregistered.error_text());
             if (chord)
                 return Outcome::from(register_chord(ctx.app, *chord));
             return Outcome::success();
         }},
        {"get_notice", Runs::Main, [](CommandContext& ctx) {
             auto notices = ctx.app.states().try_get<NoticeState>();
             std::optional<Notice> notice = notices ? notices->get() : std::nullopt;
             return Outcome::success(notice ? notice_to_json(*notice) : OrderedJson(nullptr));
         }},
    };
}

} // namespace zuvo::hotkey
