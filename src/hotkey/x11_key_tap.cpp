// The Y key tap over the desktop's X11 keyboard. The grabs are synchronous, so the whole keyboard waits for
// this thread's answer; it therefore runs on a connection and thread of its own, never on the GTK loop.
#include "hotkey/x11_key_tap.h"

#include <bitset>
#include <cstdlib>
#include <thread>
#include <vector>

#include "common/log.h"
#include "desktop/x11_keyboard.h"

namespace zuvo::hotkey {

namespace {

namespace x11 = desktop::x11;

constexpr const char* k_target = "app_lib::hotkey::platform";
constexpr int k_grab_attempts = 7;
constexpr auto k_grab_retry = std::chrono::milliseconds(150);
constexpr int k_tick_ms = 15;
constexpr int k_regrab_retry_ms = 500;
constexpr auto k_call_limit = std::chrono::seconds(5);
constexpr x11::Keysym k_y = 'y'; // Latin-1 keysyms are their characters
constexpr x11::Keysym k_Y = 'Y';

constexpr const char* k_refused_busy = "the X server refused the keyboard hook; another program holds the Y key";

HookStartError refused(std::string text) { return {HookStartError::Kind::Refused, std::move(text)}; }
HookStartError not_running() { return {HookStartError::Kind::Failed, "the keyboard hook is not running"}; }

// A key event that came to us while we held the keyboard, to be re-posted once we let go.
struct Deferred {
    x11::Keycode code;
    bool down;
};

// One key event of a re-post.
struct Step {
    x11::Keycode code;
    bool down;
    unsigned flags; // for a tapped Y: the modifiers it was pressed with
    bool tap;
};

class X11Tap final : public TapControl, public x11::KeyboardClient {
public:
    X11Tap(std::shared_ptr<HookShared> shared, SummonCallback callback)
        : m_shared(std::move(shared))
        , m_callback(std::move(callback))
    {
    }
    ~X11Tap() override { close(); }

    // Opens the connection and takes the grabs, with up to `attempts` tries of the grabs.
    std::optional<HookStartError> start(int attempts);
    void run();

    void follow_flags() override { (void)m_keyboard->post([this] { follow(); }); }
    std::optional<HookStartError> grab_now() override;
    void settle() override;

    void on_key(const x11::KeyInput& input) override { handle_key(input); }
    void on_keymap_changed() override;
    std::optional<int> idle_timeout_ms() override;
    void on_turn(bool timed_out) override;

private:
    std::optional<HookStartError> open();
    std::optional<HookStartError> grab_with_retries(int attempts);
    void close();
    void read_keyboard();
    bool grab();
    void ungrab();
    void release_passive_grabs();
    void follow();

    void handle_key(const x11::KeyInput&);
    void let_go();
    void repost(const std::vector<ReplayAction>& actions);
    bool drop_grabs_for_repost();
    std::vector<Step> steps_of(const std::vector<ReplayAction>& actions);
    void lift_keys_down(const std::vector<Step>& steps);
    void type_tapped(const Step& step);
    void fake(x11::Keycode code, bool down) { m_keyboard->fake_key(code, down); }
    void fire();
    void watch_release();
    bool wants_ticks() const;

    std::shared_ptr<HookShared> m_shared;
    SummonCallback m_callback;
    std::unique_ptr<x11::Keyboard> m_keyboard;

    std::vector<x11::Keycode> m_y_codes;
    std::vector<unsigned> m_grab_masks; // every subset of the modifier bits that do not block
    std::bitset<256> m_modifier_keys;
    x11::Keycode m_shift_key = 0;
    unsigned m_blocking_mask = x11::k_control;

    bool m_grabbed = false;    // the passive grabs of the Y keys are in place
    bool m_hold_start = false; // keep the grabs a successful start took until the flags are next followed
    bool m_regrab_due = false; // a re-grab failed and is retried on the ticks
    bool m_holding = false;    // a Y press activated our grab and the keyboard is ours until it ends
    int m_last_refusal = 0;    // the X error of the last refused grab
    std::vector<Deferred> m_deferred;
};

std::optional<HookStartError> X11Tap::start(int attempts)
{
    if (auto error = open())
        return error;
    return grab_with_retries(attempts);
}

std::optional<HookStartError> X11Tap::open()
{
    if (auto problem = x11_session_problem())
        return refused(*problem);
    x11::KeyboardOptions options;
    options.needs_xtest = true;
    options.needs_detectable_repeat = true;
    options.end_on_hang_up = false; // a lost server ends the process, as Xlib does
    auto keyboard = x11::Keyboard::open(options, *this);
    if (!keyboard.ok()) {
        if (keyboard.error().code == static_cast<int>(x11::OpenProblem::NoWakeChannel))
            return HookStartError {HookStartError::Kind::Failed,
                                   zuvo::format("could not create the hook's wake-up channel: {}", keyboard.error_text())};
        return refused(keyboard.error_text());
    }
    m_keyboard = std::move(*keyboard);
    read_keyboard();
    return std::nullopt;
}

void X11Tap::close()
{
    if (!m_keyboard)
        return;
    ungrab();
    m_keyboard.reset(); // after a round trip: the server has seen the ungrab before the connection goes
}

void X11Tap::run()
{
    (void)m_keyboard->run(); // the runner logs the end
}

// Which keys type Y (every group and level) and which modifier bits block a press.
void X11Tap::read_keyboard()
{
    m_y_codes = m_keyboard->keys_typing({k_y, k_Y});
    const x11::ModifierMap& bits = m_keyboard->modifiers();
    m_modifier_keys = bits.keys;
    m_shift_key = bits.shift_keys.empty() ? 0 : bits.shift_keys.front();
    const unsigned command_keys = bits.alt | bits.meta | bits.super | bits.hyper;
    m_blocking_mask = x11::k_control | (command_keys & ~bits.num_lock & ~(x11::k_shift | x11::k_lock));
    const unsigned free_mask = x11::k_all_modifiers & ~m_blocking_mask;
    m_grab_masks.clear();
    for (unsigned mods = 0; mods <= x11::k_all_modifiers; ++mods)
        if ((mods & ~free_mask) == 0)
            m_grab_masks.push_back(mods);
}

bool X11Tap::grab()
{
    if (m_grabbed)
        return true;
    if (auto refusal = m_keyboard->grab_keys(m_y_codes, m_grab_masks, {.owner_events = false, .sync_keyboard = true})) {
        m_last_refusal = refusal->error_code;
        return false;
    }
    m_grabbed = true;
    return true;
}

// Unlike ungrab(), keeps the keyboard of a press under way: its repeats and release stay ours.
void X11Tap::release_passive_grabs()
{
    if (!m_grabbed)
        return;
    m_keyboard->ungrab_keys(m_y_codes);
    m_keyboard->sync();
    m_grabbed = false;
}

void X11Tap::ungrab()
{
    if (m_holding)
        let_go();
    release_passive_grabs();
}

std::optional<HookStartError> X11Tap::grab_with_retries(int attempts)
{
    m_regrab_due = false;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        if (grab()) {
            m_hold_start = true;
            return std::nullopt;
        }
        // The summon listener may still hold the Y key while the application starts.
        if (attempt < attempts)
            std::this_thread::sleep_for(k_grab_retry);
    }
    if (attempts > 1)
        log::warn(k_target, "the X server refused the grabs of Y {} times (X error {})", attempts, m_last_refusal);
    return refused(k_refused_busy);
}

void X11Tap::follow()
{
    m_hold_start = false;
    if (!m_shared->active()) {
        m_regrab_due = false;
        ungrab();
        return;
    }
    if (m_shared->grabs_released()) {
        m_regrab_due = false;
        release_passive_grabs();
        return;
    }
    if (!grab()) {
        if (!m_regrab_due)
            log::warn(k_target, "could not take the Y key back: {}; trying again", k_refused_busy);
        m_regrab_due = true;
    } else {
        m_regrab_due = false;
    }
}

std::optional<HookStartError> X11Tap::grab_now()
{
    auto answer = m_keyboard->call<std::optional<HookStartError>>(
        [this]() -> std::optional<HookStartError> { return m_grabbed ? std::nullopt : grab_with_retries(k_grab_attempts); },
        k_call_limit);
    return answer ? *answer : not_running(); // a tap thread that has ended answers nothing
}

void X11Tap::settle()
{
    // Whatever the server sent before this round trip is handled before the answer.
    (void)m_keyboard->call<bool>([this] {
        do {
            m_keyboard->sync();
            m_keyboard->handle_pending();
            watch_release();
            m_keyboard->sync();
        } while (m_keyboard->pending());
        return true;
    }, k_call_limit);
}

void X11Tap::on_keymap_changed()
{
    bool was_grabbed = m_grabbed;
    ungrab();
    read_keyboard();
    if (was_grabbed && !grab()) {
        log::warn(k_target, "could not take the Y key after a keyboard change: {}", k_refused_busy);
        m_regrab_due = true;
    }
}

std::optional<int> X11Tap::idle_timeout_ms()
{
    if (m_regrab_due)
        return k_regrab_retry_ms;
    if (wants_ticks())
        return k_tick_ms;
    return std::nullopt;
}

void X11Tap::on_turn(bool timed_out)
{
    if (m_regrab_due && timed_out)
        follow();
    watch_release();
}

void X11Tap::handle_key(const x11::KeyInput& input)
{
    const bool had_keyboard = m_holding;
    const x11::Keycode code = input.code;
    const bool down = input.down;
    auto pass = [&] {
        if (had_keyboard)
            m_deferred.push_back({code, down}); // comes out, in order, once we let go
        else
            m_keyboard->allow(x11::Allow::Replay);
    };
    auto pass_on = [&] {
        pass();
        if (had_keyboard)
            m_keyboard->allow(x11::Allow::Keep);
    };

    // Modifier keys are no events of the press: they wait with the rest and leave the press as it is.
    if (!m_shared->active() || m_modifier_keys.test(code)) {
        pass_on();
        return;
    }

    x11::Keysym sym = m_keyboard->symbol_of(code, input.state);
    KeyEvent ev;
    ev.down = down;
    ev.is_y = sym == k_y || sym == k_Y;
    ev.blocking_modifier = (input.state & m_blocking_mask) != 0;
    ev.key_code = code;
    ev.flags = input.state & x11::k_all_modifiers;
    ev.now_ms = hook_clock_ms();
    Decision decision = m_shared->on_key(ev);

    if (decision.verdict == Verdict::Pass) {
        pass_on();
    } else {
        m_keyboard->allow(x11::Allow::Keep);
        if (!had_keyboard)
            m_holding = true;
    }
    // The grab a Y press took ends by itself when that key comes up.
    if (m_holding && ev.is_y && !down)
        m_holding = false;

    bool reposts = false;
    for (const auto& action : decision.actions)
        reposts = reposts || action.kind != ReplayAction::Kind::Fire;
    if (reposts || (!m_holding && !m_deferred.empty()))
        repost(decision.actions);
    for (const auto& action : decision.actions)
        if (action.kind == ReplayAction::Kind::Fire)
            fire();
}

// Gives the keyboard back without typing the swallowed Y; deferred keys still come out.
void X11Tap::let_go()
{
    m_keyboard->ungrab_keyboard();
    m_holding = false;
    repost({});
}

// Re-posts through XTest, in the order the user typed: the held-back Y, the deferred keys, the
// interrupting key. Our own grabs are off meanwhile, or they would catch these keys again.
void X11Tap::repost(const std::vector<ReplayAction>& actions)
{
    // Other clients wait while our grabs are off: a quick next Y would otherwise slip past the grab, or
    // land between reading the keymap and our press, which the server then drops.
    m_keyboard->grab_server();
    const bool was_grabbed = drop_grabs_for_repost();
    const std::vector<Step> steps = steps_of(actions);
    lift_keys_down(steps);
    for (const auto& s : steps) {
        if (s.tap)
            type_tapped(s);
        else
            fake(s.code, s.down);
    }
    m_keyboard->sync();

    bool regrabbed = !was_grabbed || !(m_shared->active() || m_hold_start) || grab();
    m_keyboard->ungrab_server();
    m_keyboard->flush();
    if (!regrabbed) {
        log::warn(k_target, "could not take the Y key back: {}; trying again", k_refused_busy);
        m_regrab_due = true;
    }
}

// Lets go of the keyboard and the passive grabs; answers whether the passive grabs were in place.
bool X11Tap::drop_grabs_for_repost()
{
    if (m_holding) {
        m_keyboard->ungrab_keyboard();
        m_holding = false;
    }
    const bool was_grabbed = m_grabbed;
    if (m_grabbed) {
        m_keyboard->ungrab_keys(m_y_codes);
        m_grabbed = false;
    }
    return was_grabbed;
}

// The held-back taps, then the deferred keys (which are used up), then the interrupting presses.
std::vector<Step> X11Tap::steps_of(const std::vector<ReplayAction>& actions)
{
    std::vector<Step> steps;
    for (const auto& a : actions)
        if (a.kind == ReplayAction::Kind::TapKey)
            steps.push_back({x11::Keycode(a.key_code), true, a.flags, true});
    for (const auto& d : m_deferred)
        steps.push_back({d.code, d.down, 0, false});
    m_deferred.clear();
    for (const auto& a : actions)
        if (a.kind == ReplayAction::Kind::PressKey)
            steps.push_back({x11::Keycode(a.key_code), true, 0, false});
    return steps;
}

// The server drops a press of a key that is still down: lift those first.
void X11Tap::lift_keys_down(const std::vector<Step>& steps)
{
    const std::bitset<256> down = m_keyboard->keys_down();
    std::bitset<256> lifted;
    for (const auto& s : steps)
        if (s.down && down.test(s.code) && !lifted.test(s.code)) {
            fake(s.code, false);
            lifted.set(s.code);
        }
}

// XTest applies the live modifiers, so Shift is put back as it was at the press.
void X11Tap::type_tapped(const Step& s)
{
    m_keyboard->sync();
    const bool want_shift = s.flags & x11::k_shift;
    const bool has_shift = m_keyboard->base_modifiers() & x11::k_shift;
    const bool add_shift = want_shift && !has_shift && m_shift_key;
    if (add_shift)
        fake(m_shift_key, true);
    std::vector<x11::Keycode> shifts_lifted;
    if (!want_shift && has_shift) {
        const std::bitset<256> down = m_keyboard->keys_down();
        for (x11::Keycode c : m_keyboard->read_modifier_map().shift_keys)
            if (down.test(c)) {
                fake(c, false);
                shifts_lifted.push_back(c);
            }
    }
    fake(s.code, true);
    fake(s.code, false);
    if (add_shift)
        fake(m_shift_key, false);
    for (x11::Keycode c : shifts_lifted)
        fake(c, true);
}

void X11Tap::fire()
{
    log::info(k_target, "summon fired (long press)");
    try {
        m_callback();
    } catch (const std::exception& e) {
        log::error(k_target, "summon callback failed: {}", e.what());
    }
}

bool X11Tap::wants_ticks() const
{
    return !m_holding && m_shared->press_state().kind != PressKind::Idle;
}

// Once we no longer hold the keyboard, the Y release goes to the focused window: read it off the keymap.
void X11Tap::watch_release()
{
    if (!wants_ticks())
        return;
    std::uint32_t code = m_shared->tracked_key_code();
    if (code < 256 && m_keyboard->keys_down().test(code))
        return;
    KeyEvent ev;
    ev.down = false;
    ev.is_y = true;
    ev.key_code = code;
    ev.now_ms = hook_clock_ms();
    Decision decision = m_shared->on_key(ev);
    for (const auto& action : decision.actions)
        if (action.kind == ReplayAction::Kind::Fire)
            fire();
}

} // namespace

std::optional<std::string> x11_session_problem()
{
    const char* session = std::getenv("XDG_SESSION_TYPE");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((session && std::string_view(session) == "wayland") || (wayland && *wayland))
        return std::string("Hold-Y needs an X11 session");
    return std::nullopt;
}

TapRunner x11_tap_runner()
{
    return [](std::shared_ptr<HookShared> shared, SummonCallback callback, TapReport report) {
        auto tap = std::make_shared<X11Tap>(shared, std::move(callback));
        if (std::optional<HookStartError> error = tap->start(k_grab_attempts)) {
            tap.reset(); // closes the connection before the starter hears of it
            report(std::move(error), nullptr);
            return;
        }
        if (!report(std::nullopt, tap))
            return; // the starter gave up waiting: this late tap removes itself (its grabs go with it)
        tap->run();
        log::warn(k_target, "keyboard hook run loop ended");
    };
}

TapCheck x11_tap_check()
{
    return [] {
        // A tap of its own that is never run: its connection and grabs go when it does, here.
        X11Tap trial(std::make_shared<HookShared>(), [] {});
        return trial.start(1);
    };
}

} // namespace zuvo::hotkey
