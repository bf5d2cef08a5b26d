// The Y key tap over X11. The grabs are synchronous, so the whole keyboard waits for this thread's answer;
// it therefore runs on a connection and thread of its own, never on the GTK loop.
#include "hotkey/x11_key_tap.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <bitset>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/log.h"

namespace zuvo::hotkey {

namespace {

constexpr const char* k_target = "app_lib::hotkey::platform";
constexpr int k_grab_attempts = 7;
constexpr auto k_grab_retry = std::chrono::milliseconds(150);
constexpr int k_tick_ms = 15;
constexpr int k_regrab_retry_ms = 500;

constexpr const char* k_refused_busy = "the X server refused the keyboard hook; another program holds the Y key";

// --- X errors: ours are recorded per connection, everybody else's go to the previous handler --------

std::mutex g_error_mutex;
std::map<Display*, int> g_last_error;
XErrorHandler g_previous_handler = nullptr;

int on_x_error(Display* d, XErrorEvent* e)
{
    {
        std::lock_guard lock(g_error_mutex);
        auto it = g_last_error.find(d);
        if (it != g_last_error.end()) {
            if (it->second == 0)
                it->second = e->error_code;
            return 0;
        }
    }
    return g_previous_handler ? g_previous_handler(d, e) : 0;
}

void watch_errors(Display* d)
{
    static std::once_flag once;
    std::call_once(once, [] { g_previous_handler = XSetErrorHandler(on_x_error); });
    std::lock_guard lock(g_error_mutex);
    g_last_error[d] = 0;
}

void unwatch_errors(Display* d)
{
    std::lock_guard lock(g_error_mutex);
    g_last_error.erase(d);
}

// Syncs and answers the first error since the last call.
int take_error(Display* d)
{
    XSync(d, False);
    std::lock_guard lock(g_error_mutex);
    int code = g_last_error[d];
    g_last_error[d] = 0;
    return code;
}

HookStartError refused(std::string text) { return {HookStartError::Kind::Refused, std::move(text)}; }

// A key event that came to us while we held the keyboard, to be re-posted once we let go.
struct Deferred {
    KeyCode code;
    bool down;
};

struct Command {
    enum class Kind { Follow, GrabNow, Settle } kind;
    std::shared_ptr<std::promise<std::optional<HookStartError>>> done;
};

class X11Tap final : public TapControl, public std::enable_shared_from_this<X11Tap> {
public:
    X11Tap(std::shared_ptr<HookShared> shared, SummonCallback callback)
        : m_shared(std::move(shared))
        , m_callback(std::move(callback))
    {
    }
    ~X11Tap() override { close(); }

    std::optional<HookStartError> open();
    void close();
    void run();

    void follow_flags() override { post({Command::Kind::Follow, nullptr}); }
    std::optional<HookStartError> grab_now() override { return call(Command::Kind::GrabNow); }
    void settle() override { (void)call(Command::Kind::Settle); }

    std::optional<HookStartError> grab_with_retries();

private:
    void post(Command);
    std::optional<HookStartError> call(Command::Kind);
    void run_commands();

    void read_keyboard();
    bool grab();
    void ungrab();
    void release_passive_grabs();
    void follow();

    void handle(XEvent&);
    void handle_key(const XKeyEvent&, bool down);
    void allow(int mode) { XAllowEvents(m_display, mode, CurrentTime); }
    void let_go();
    void repost(const std::vector<ReplayAction>& actions);
    void fake(KeyCode code, bool down) { XTestFakeKeyEvent(m_display, code, down ? True : False, CurrentTime); }
    void fire();
    void watch_release();
    bool wants_ticks() const;

    std::shared_ptr<HookShared> m_shared;
    SummonCallback m_callback;
    Display* m_display = nullptr;
    Window m_root = 0;
    int m_wake_fd = -1;
    int m_xkb_event = 0;

    std::mutex m_commands_mutex;
    std::deque<Command> m_commands;

    std::vector<KeyCode> m_y_codes;
    std::bitset<256> m_modifier_keys;
    KeyCode m_shift_key = 0;
    unsigned m_blocking_mask = ControlMask;
    unsigned m_free_mask = 0; // the modifier bits that do not block: every subset is grabbed

    bool m_grabbed = false;    // the passive grabs of the Y keys are in place
    bool m_hold_start = false; // keep the grabs a successful start took until the flags are next followed
    bool m_regrab_due = false; // a re-grab failed and is retried on the ticks
    bool m_holding = false;    // a Y press activated our grab and the keyboard is ours until it ends
    std::vector<Deferred> m_deferred;
};

std::optional<HookStartError> X11Tap::open()
{
    if (auto problem = x11_session_problem())
        return refused(*problem);
    int xkb_error = 0, major = XkbMajorVersion, minor = XkbMinorVersion, reason = 0;
    m_display = XkbOpenDisplay(nullptr, &m_xkb_event, &xkb_error, &major, &minor, &reason);
    if (!m_display) {
        if (reason == XkbOD_ConnectionRefused || std::getenv("DISPLAY") == nullptr)
            return refused("cannot open the X display");
        return refused("the X server has no keyboard extension (XKB)");
    }
    watch_errors(m_display);
    m_root = DefaultRootWindow(m_display);
    int event_base = 0, error_base = 0;
    if (!XTestQueryExtension(m_display, &event_base, &error_base, &major, &minor))
        return refused("the X server has no XTEST extension");
    Bool supported = False;
    XkbSetDetectableAutoRepeat(m_display, True, &supported);
    if (!supported)
        return refused("the X server cannot report a held key without repeated releases");
    XkbSelectEvents(m_display, XkbUseCoreKbd, XkbMapNotifyMask | XkbNewKeyboardNotifyMask,
                    XkbMapNotifyMask | XkbNewKeyboardNotifyMask);
    m_wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wake_fd < 0)
        return HookStartError {HookStartError::Kind::Failed,
                               zuvo::format("could not create the hook's wake-up channel: {}", std::strerror(errno))};
    read_keyboard();
    return std::nullopt;
}

void X11Tap::close()
{
    if (m_display) {
        ungrab();
        XSync(m_display, False);
        unwatch_errors(m_display);
        XCloseDisplay(m_display);
        m_display = nullptr;
    }
    if (m_wake_fd >= 0)
        ::close(m_wake_fd);
    m_wake_fd = -1;
}

// Which keys type Y (every group and level) and which modifier bits hold Control, Alt and Super.
void X11Tap::read_keyboard()
{
    m_y_codes.clear();
    if (XkbDescPtr xkb = XkbGetMap(m_display, XkbAllClientInfoMask, XkbUseCoreKbd)) {
        for (int code = xkb->min_key_code; code <= xkb->max_key_code; ++code) {
            bool types_y = false;
            for (int group = 0; group < XkbKeyNumGroups(xkb, code) && !types_y; ++group)
                for (int level = 0; level < XkbKeyGroupWidth(xkb, code, group) && !types_y; ++level) {
                    KeySym sym = XkbKeySymEntry(xkb, code, level, group);
                    types_y = sym == XK_y || sym == XK_Y;
                }
            if (types_y)
                m_y_codes.push_back(KeyCode(code));
        }
        XkbFreeKeyboard(xkb, 0, True);
    }

    m_modifier_keys.reset();
    m_shift_key = 0;
    unsigned alt = 0, super = 0, num_lock = 0;
    if (XModifierKeymap* map = XGetModifierMapping(m_display)) {
        for (int index = 0; index < 8; ++index)
            for (int k = 0; k < map->max_keypermod; ++k) {
                KeyCode code = map->modifiermap[index * map->max_keypermod + k];
                if (!code)
                    continue;
                m_modifier_keys.set(code);
                KeySym sym = XkbKeycodeToKeysym(m_display, code, 0, 0);
                unsigned bit = 1u << index;
                if (sym == XK_Alt_L || sym == XK_Alt_R || sym == XK_Meta_L || sym == XK_Meta_R)
                    alt |= bit;
                else if (sym == XK_Super_L || sym == XK_Super_R || sym == XK_Hyper_L || sym == XK_Hyper_R)
                    super |= bit;
                else if (sym == XK_Num_Lock)
                    num_lock |= bit;
                if (index == ShiftMapIndex && !m_shift_key)
                    m_shift_key = code;
            }
        XFreeModifiermap(map);
    }
    m_blocking_mask = ControlMask | ((alt | super) & ~num_lock & ~(ShiftMask | LockMask));
    m_free_mask = 0xFF & ~m_blocking_mask;
}

bool X11Tap::grab()
{
    if (m_grabbed)
        return true;
    (void)take_error(m_display);
    for (KeyCode code : m_y_codes)
        for (unsigned mods = 0; mods <= 0xFF; ++mods)
            if ((mods & ~m_free_mask) == 0)
                XGrabKey(m_display, code, mods, m_root, False, GrabModeAsync, GrabModeSync);
    if (take_error(m_display) != 0) {
        for (KeyCode code : m_y_codes)
            XUngrabKey(m_display, code, AnyModifier, m_root);
        XSync(m_display, False);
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
    for (KeyCode code : m_y_codes)
        XUngrabKey(m_display, code, AnyModifier, m_root);
    XSync(m_display, False);
    m_grabbed = false;
}

void X11Tap::ungrab()
{
    if (m_holding)
        let_go();
    if (!m_grabbed)
        return;
    for (KeyCode code : m_y_codes)
        XUngrabKey(m_display, code, AnyModifier, m_root);
    XSync(m_display, False);
    m_grabbed = false;
}

std::optional<HookStartError> X11Tap::grab_with_retries()
{
    m_regrab_due = false;
    for (int attempt = 1; attempt <= k_grab_attempts; ++attempt) {
        if (grab()) {
            m_hold_start = true;
            return std::nullopt;
        }
        // The summon listener may still hold the Y key while the application starts.
        if (attempt < k_grab_attempts)
            std::this_thread::sleep_for(k_grab_retry);
    }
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

void X11Tap::post(Command command)
{
    {
        std::lock_guard lock(m_commands_mutex);
        m_commands.push_back(std::move(command));
    }
    std::uint64_t one = 1;
    (void)!::write(m_wake_fd, &one, sizeof one);
}

std::optional<HookStartError> X11Tap::call(Command::Kind kind)
{
    auto done = std::make_shared<std::promise<std::optional<HookStartError>>>();
    auto answer = done->get_future();
    post({kind, done});
    // A tap thread that has ended answers nothing.
    if (answer.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
        return HookStartError {HookStartError::Kind::Failed, "the keyboard hook is not running"};
    return answer.get();
}

void X11Tap::run_commands()
{
    std::uint64_t count = 0;
    (void)!::read(m_wake_fd, &count, sizeof count);
    std::deque<Command> commands;
    {
        std::lock_guard lock(m_commands_mutex);
        commands.swap(m_commands);
    }
    for (auto& command : commands) {
        std::optional<HookStartError> result;
        switch (command.kind) {
        case Command::Kind::Follow:
            follow();
            break;
        case Command::Kind::GrabNow:
            result = m_grabbed ? std::nullopt : grab_with_retries();
            break;
        case Command::Kind::Settle:
            // Whatever the server sent before this round trip is handled before the answer.
            do {
                XSync(m_display, False);
                while (XPending(m_display)) {
                    XEvent ev;
                    XNextEvent(m_display, &ev);
                    handle(ev);
                }
                watch_release();
                XSync(m_display, False);
            } while (XPending(m_display));
            break;
        }
        if (command.done)
            command.done->set_value(std::move(result));
    }
}

void X11Tap::run()
{
    for (;;) {
        while (XPending(m_display)) {
            XEvent ev;
            XNextEvent(m_display, &ev);
            handle(ev);
        }
        XFlush(m_display);
        pollfd fds[2] = {{ConnectionNumber(m_display), POLLIN, 0}, {m_wake_fd, POLLIN, 0}};
        int timeout = m_regrab_due ? k_regrab_retry_ms : wants_ticks() ? k_tick_ms : -1;
        int ready = poll(fds, 2, timeout);
        if (ready < 0 && errno != EINTR)
            return; // the runner logs the end
        if (fds[1].revents & POLLIN)
            run_commands();
        if (m_regrab_due && ready == 0)
            follow();
        watch_release();
    }
}

void X11Tap::handle(XEvent& ev)
{
    if (ev.type == KeyPress || ev.type == KeyRelease) {
        handle_key(ev.xkey, ev.type == KeyPress);
        return;
    }
    bool remap = ev.type == MappingNotify;
    if (ev.type == MappingNotify)
        XRefreshKeyboardMapping(&ev.xmapping);
    if (ev.type == m_xkb_event) {
        auto* xkb = reinterpret_cast<XkbAnyEvent*>(&ev);
        remap = xkb->xkb_type == XkbMapNotify || xkb->xkb_type == XkbNewKeyboardNotify;
        if (xkb->xkb_type == XkbMapNotify)
            XkbRefreshKeyboardMapping(reinterpret_cast<XkbMapNotifyEvent*>(&ev));
    }
    if (remap) {
        bool was_grabbed = m_grabbed;
        ungrab();
        read_keyboard();
        if (was_grabbed && !grab()) {
            log::warn(k_target, "could not take the Y key after a keyboard change: {}", k_refused_busy);
            m_regrab_due = true;
        }
    }
}

void X11Tap::handle_key(const XKeyEvent& xev, bool down)
{
    const bool had_keyboard = m_holding;
    const KeyCode code = KeyCode(xev.keycode);
    auto pass = [&] {
        if (had_keyboard)
            m_deferred.push_back({code, down}); // comes out, in order, once we let go
        else
            allow(ReplayKeyboard);
    };

    if (!m_shared->active()) {
        pass();
        if (had_keyboard)
            allow(SyncKeyboard);
        return;
    }
    // Modifier keys are no events of the press: they wait with the rest and leave the press as it is.
    if (m_modifier_keys.test(code)) {
        pass();
        if (had_keyboard)
            allow(SyncKeyboard);
        return;
    }

    KeySym sym = NoSymbol;
    unsigned consumed = 0;
    XkbLookupKeySym(m_display, code, xev.state, &consumed, &sym);
    KeyEvent ev;
    ev.down = down;
    ev.is_y = sym == XK_y || sym == XK_Y;
    ev.blocking_modifier = (xev.state & m_blocking_mask) != 0;
    ev.key_code = code;
    ev.flags = xev.state & 0xFF;
    ev.now_ms = hook_clock_ms();
    Decision decision = m_shared->on_key(ev);

    if (decision.verdict == Verdict::Pass) {
        pass();
        if (had_keyboard)
            allow(SyncKeyboard);
    } else {
        allow(SyncKeyboard);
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
    XUngrabKeyboard(m_display, CurrentTime);
    m_holding = false;
    repost({});
}

// Re-posts through XTest, in the order the user typed: the held-back Y, the deferred keys, the
// interrupting key. Our own grabs are off meanwhile, or they would catch these keys again.
void X11Tap::repost(const std::vector<ReplayAction>& actions)
{
    // Other clients wait while our grabs are off: a quick next Y would otherwise slip past the grab, or
    // land between reading the keymap and our press, which the server then drops.
    XGrabServer(m_display);
    if (m_holding) {
        XUngrabKeyboard(m_display, CurrentTime);
        m_holding = false;
    }
    bool was_grabbed = m_grabbed;
    if (m_grabbed) {
        for (KeyCode code : m_y_codes)
            XUngrabKey(m_display, code, AnyModifier, m_root);
        m_grabbed = false;
    }

    struct Step {
        KeyCode code;
        bool down;
        unsigned flags; // for a tapped Y: the modifiers it was pressed with
        bool tap;
    };
    std::vector<Step> steps;
    for (const auto& a : actions)
        if (a.kind == ReplayAction::Kind::TapKey)
            steps.push_back({KeyCode(a.key_code), true, a.flags, true});
    for (const auto& d : m_deferred)
        steps.push_back({d.code, d.down, 0, false});
    m_deferred.clear();
    for (const auto& a : actions)
        if (a.kind == ReplayAction::Kind::PressKey)
            steps.push_back({KeyCode(a.key_code), true, 0, false});

    // The server drops a press of a key that is still down: lift those first.
    char keys[32] = {};
    XQueryKeymap(m_display, keys);
    auto is_down = [&](KeyCode c) { return (keys[c / 8] >> (c % 8)) & 1; };
    std::bitset<256> lifted;
    for (const auto& s : steps)
        if (s.down && is_down(s.code) && !lifted.test(s.code)) {
            fake(s.code, false);
            lifted.set(s.code);
        }

    for (const auto& s : steps) {
        if (!s.tap) {
            fake(s.code, s.down);
            continue;
        }
        // XTest applies the live modifiers, so Shift is put back as it was at the press.
        XSync(m_display, False);
        XkbStateRec live {};
        XkbGetState(m_display, XkbUseCoreKbd, &live);
        bool want_shift = s.flags & ShiftMask;
        bool has_shift = live.base_mods & ShiftMask;
        bool add_shift = want_shift && !has_shift && m_shift_key;
        if (add_shift)
            fake(m_shift_key, true);
        std::vector<KeyCode> shifts_lifted;
        if (!want_shift && has_shift) {
            XQueryKeymap(m_display, keys);
            if (XModifierKeymap* map = XGetModifierMapping(m_display)) {
                for (int k = 0; k < map->max_keypermod; ++k) {
                    KeyCode c = map->modifiermap[ShiftMapIndex * map->max_keypermod + k];
                    if (c && is_down(c)) {
                        fake(c, false);
                        shifts_lifted.push_back(c);
                    }
                }
                XFreeModifiermap(map);
            }
        }
        fake(s.code, true);
        fake(s.code, false);
        if (add_shift)
            fake(m_shift_key, false);
        for (KeyCode c : shifts_lifted)
            fake(c, true);
    }
    XSync(m_display, False);

    bool regrabbed = !was_grabbed || !(m_shared->active() || m_hold_start) || grab();
    XUngrabServer(m_display);
    XFlush(m_display);
    if (!regrabbed) {
        log::warn(k_target, "could not take the Y key back: {}; trying again", k_refused_busy);
        m_regrab_due = true;
    }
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
    char keys[32] = {};
    XQueryKeymap(m_display, keys);
    if (code < 256 && ((keys[code / 8] >> (code % 8)) & 1))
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
        std::optional<HookStartError> error = tap->open();
        if (!error)
            error = tap->grab_with_retries();
        if (error) {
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

} // namespace zuvo::hotkey
