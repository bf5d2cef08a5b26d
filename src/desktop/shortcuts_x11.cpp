// Global shortcuts on X11: passive key grabs on the root window on a connection and thread of their own.
// Modifier bits come from the server's modifier map; each grab is repeated for every combination of
// the lock modifiers (Caps, Num, Scroll) so that a lit lock key does not hide the chord.
#include <X11/XF86keysym.h>
#include <X11/XKBlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "common/log.h"
#include "desktop/app.h"
#include "desktop/shortcuts.h"

namespace zuvo::desktop {

namespace {

KeySym keysym_of(const std::string& key)
{
    if (key.size() == 4 && key.starts_with("Key"))
        return XK_a + (key[3] - 'A');
    if (key.size() == 6 && key.starts_with("Digit"))
        return XK_0 + (key[5] - '0');
    if (key.size() == 7 && key.starts_with("Numpad") && key[6] >= '0' && key[6] <= '9')
        return XK_KP_0 + (key[6] - '0');
    if (key.size() >= 2 && key[0] == 'F' && key[1] >= '0' && key[1] <= '9')
        return XK_F1 + (std::stoi(key.substr(1)) - 1);
    static const std::map<std::string, KeySym> named {
        {"Backquote", XK_grave}, {"Backslash", XK_backslash}, {"BracketLeft", XK_bracketleft},
        {"BracketRight", XK_bracketright}, {"Comma", XK_comma}, {"Minus", XK_minus}, {"Period", XK_period},
        {"Quote", XK_apostrophe}, {"Semicolon", XK_semicolon}, {"Slash", XK_slash}, {"Equal", XK_equal},
        {"Backspace", XK_BackSpace}, {"CapsLock", XK_Caps_Lock}, {"Enter", XK_Return}, {"Space", XK_space},
        {"Tab", XK_Tab}, {"Delete", XK_Delete}, {"End", XK_End}, {"Home", XK_Home}, {"Insert", XK_Insert},
        {"PageDown", XK_Next}, {"PageUp", XK_Prior}, {"PrintScreen", XK_Print}, {"ScrollLock", XK_Scroll_Lock},
        {"NumLock", XK_Num_Lock}, {"Pause", XK_Pause}, {"Escape", XK_Escape}, {"ArrowUp", XK_Up},
        {"ArrowDown", XK_Down}, {"ArrowLeft", XK_Left}, {"ArrowRight", XK_Right}, {"NumpadAdd", XK_KP_Add},
        {"NumpadDecimal", XK_KP_Decimal}, {"NumpadDivide", XK_KP_Divide}, {"NumpadEnter", XK_KP_Enter},
        {"NumpadEqual", XK_KP_Equal}, {"NumpadMultiply", XK_KP_Multiply}, {"NumpadSubtract", XK_KP_Subtract},
        {"AudioVolumeDown", XF86XK_AudioLowerVolume}, {"AudioVolumeUp", XF86XK_AudioRaiseVolume},
        {"AudioVolumeMute", XF86XK_AudioMute}, {"MediaPlay", XF86XK_AudioPlay}, {"MediaPause", XF86XK_AudioPause},
        {"MediaPlayPause", XF86XK_AudioPlay}, {"MediaStop", XF86XK_AudioStop},
        {"MediaTrackNext", XF86XK_AudioNext}, {"MediaTrackPrevious", XF86XK_AudioPrev},
    };
    auto it = named.find(key);
    return it == named.end() ? NoSymbol : it->second;
}

struct ModifierBits {
    unsigned control = ControlMask;
    unsigned alt = Mod1Mask;
    unsigned super = Mod4Mask;
    unsigned num_lock = Mod2Mask;
    unsigned scroll_lock = 0;
};

// Which Mod bits carry each modifier key on this server.
ModifierBits read_modifier_map(Display* display)
{
    ModifierBits bits;
    XModifierKeymap* map = XGetModifierMapping(display);
    if (!map)
        return bits;
    auto bit_of = [&](KeySym a, KeySym b) -> unsigned {
        KeyCode ca = XKeysymToKeycode(display, a);
        KeyCode cb = b == NoSymbol ? 0 : XKeysymToKeycode(display, b);
        for (int mod = 0; mod < 8; ++mod)
            for (int k = 0; k < map->max_keypermod; ++k) {
                KeyCode code = map->modifiermap[mod * map->max_keypermod + k];
                if (code != 0 && (code == ca || code == cb))
                    return 1u << mod;
            }
        return 0;
    };
    if (unsigned b = bit_of(XK_Control_L, XK_Control_R))
        bits.control = b;
    if (unsigned b = bit_of(XK_Alt_L, XK_Alt_R))
        bits.alt = b;
    if (unsigned b = bit_of(XK_Super_L, XK_Super_R))
        bits.super = b;
    bits.num_lock = bit_of(XK_Num_Lock, NoSymbol);
    bits.scroll_lock = bit_of(XK_Scroll_Lock, NoSymbol);
    XFreeModifiermap(map);
    return bits;
}

struct Grab {
    Chord chord;
    KeyCode keycode = 0;
    unsigned mask = 0;
    ShortcutHandler handler;
    bool down = false;
};

std::string chord_text(const Chord& c)
{
    std::string s;
    if (c.modifiers & k_mod_control)
        s += "Control+";
    if (c.modifiers & k_mod_alt)
        s += "Alt+";
    if (c.modifiers & k_mod_super)
        s += "Super+";
    if (c.modifiers & k_mod_shift)
        s += "Shift+";
    return s + c.key;
}

class X11Shortcuts final : public GlobalShortcuts {
public:
    X11Shortcuts(Poster post, std::string display_name)
        : m_post(std::move(post))
        , m_display_name(std::move(display_name))
    {
    }

    ~X11Shortcuts() override
    {
        if (m_thread.joinable()) {
            {
                std::lock_guard lock(m_mutex);
                m_stop = true;
            }
            wake();
            m_thread.join();
        }
        if (m_display)
            XCloseDisplay(m_display);
        if (m_wake[0] >= 0) {
            close(m_wake[0]);
            close(m_wake[1]);
        }
    }

    Result<void> register_chord(const Chord& chord, ShortcutHandler handler) override
    {
        return run_on_thread([&](Display* d) { return do_register(d, chord, handler); });
    }

    Result<void> unregister(const Chord& chord) override
    {
        {
            std::lock_guard lock(m_mutex);
            if (!m_started || !m_display)
                return success(); // nothing can be registered
        }
        return run_on_thread([&](Display* d) -> Result<void> {
            for (auto it = m_grabs.begin(); it != m_grabs.end(); ++it)
                if (it->chord == chord) {
                    ungrab(d, *it);
                    m_grabs.erase(it);
                    break;
                }
            return success();
        });
    }

    Result<void> unregister_all() override
    {
        {
            std::lock_guard lock(m_mutex);
            if (!m_started || !m_display)
                return success(); // nothing can be registered
        }
        return run_on_thread([&](Display* d) -> Result<void> {
            for (auto& g : m_grabs)
                ungrab(d, g);
            m_grabs.clear();
            return success();
        });
    }

    bool is_registered(const Chord& chord) const override
    {
        std::lock_guard lock(m_mutex);
        for (auto& c : m_registered)
            if (c == chord)
                return true;
        return false;
    }

private:
    using Job = std::function<void(Display*)>;

    Result<void> start_locked()
    {
        if (m_started)
            return m_display ? success() : Result<void>(Error(m_start_error));
        m_started = true;
        const char* name = m_display_name.empty() ? nullptr : m_display_name.c_str();
        m_display = XOpenDisplay(name);
        if (!m_display) {
            m_start_error = "cannot open the X display";
            return Error(m_start_error);
        }
        // Xlib opens its socket without close-on-exec; children must not inherit it.
        ::fcntl(ConnectionNumber(m_display), F_SETFD, FD_CLOEXEC);
        Bool supported = False;
        XkbSetDetectableAutoRepeat(m_display, True, &supported);
        if (pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
            m_start_error = "cannot create the shortcut thread's wake pipe";
            XCloseDisplay(m_display);
            m_display = nullptr;
            return Error(m_start_error);
        }
        m_bits = read_modifier_map(m_display);
        m_thread = std::thread([this] { loop(); });
        return success();
    }

    template<typename F>
    Result<void> run_on_thread(F&& body)
    {
        std::promise<Result<void>> done;
        auto future = done.get_future();
        {
            std::lock_guard lock(m_mutex);
            auto started = start_locked();
            if (!started.ok())
                return started;
            if (m_dead)
                return Error("the shortcut connection to the X server was lost");
            m_jobs.push_back([&](Display* d) {
                if (d)
                    done.set_value(body(d));
                else
                    done.set_value(Error("the shortcut connection to the X server was lost"));
            });
        }
        wake();
        return future.get();
    }

    void wake()
    {
        char c = 1;
        [[maybe_unused]] auto n = write(m_wake[1], &c, 1);
    }

    std::vector<unsigned> lock_variants() const
    {
        std::vector<unsigned> locks {0};
        for (unsigned bit : {static_cast<unsigned>(LockMask), m_bits.num_lock, m_bits.scroll_lock}) {
            if (bit == 0)
                continue;
            auto n = locks.size();
            for (std::size_t i = 0; i < n; ++i)
                locks.push_back(locks[i] | bit);
        }
        return locks;
    }

    unsigned mask_of(const Chord& c) const
    {
        unsigned m = 0;
        if (c.modifiers & k_mod_control)
            m |= m_bits.control;
        if (c.modifiers & k_mod_alt)
            m |= m_bits.alt;
        if (c.modifiers & k_mod_super)
            m |= m_bits.super;
        if (c.modifiers & k_mod_shift)
            m |= ShiftMask;
        return m;
    }

    Result<void> do_register(Display* d, const Chord& chord, const ShortcutHandler& handler)
    {
        for (auto& g : m_grabs)
            if (g.chord == chord)
                return Error(zuvo::format("{} is already registered", chord_text(chord)));
        KeySym sym = keysym_of(chord.key);
        KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(d, sym);
        if (code == 0)
            return Error(zuvo::format("the key {} is not on this keyboard", chord.key));
        Grab grab {chord, code, mask_of(chord), handler, false};
        xcb_connection_t* conn = XGetXCBConnection(d);
        xcb_window_t root = static_cast<xcb_window_t>(DefaultRootWindow(d));
        XFlush(d);
        std::vector<xcb_void_cookie_t> cookies;
        for (unsigned locks : lock_variants())
            cookies.push_back(xcb_grab_key_checked(conn, 1, root, static_cast<uint16_t>(grab.mask | locks), code,
                XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        int failure = 0;
        for (auto cookie : cookies)
            if (xcb_generic_error_t* err = xcb_request_check(conn, cookie)) {
                if (failure == 0)
                    failure = err->error_code;
                free(err);
            }
        if (failure != 0) {
            ungrab(d, grab);
            if (failure == BadAccess)
                return Error(zuvo::format("{} is already taken by another program (BadAccess)", chord_text(chord)));
            return Error(zuvo::format("the X server refused to grab {} (error {})", chord_text(chord), failure));
        }
        m_grabs.push_back(std::move(grab));
        std::lock_guard lock(m_mutex);
        m_registered.push_back(chord);
        return success();
    }

    void ungrab(Display* d, const Grab& g)
    {
        for (unsigned locks : lock_variants())
            XUngrabKey(d, g.keycode, g.mask | locks, DefaultRootWindow(d));
        XSync(d, False);
        std::lock_guard lock(m_mutex);
        std::erase(m_registered, g.chord);
    }

    void handle(XEvent& ev)
    {
        if (ev.type == MappingNotify) {
            XRefreshKeyboardMapping(&ev.xmapping);
            return;
        }
        if (ev.type != KeyPress && ev.type != KeyRelease)
            return;
        const unsigned relevant = m_bits.control | m_bits.alt | m_bits.super | ShiftMask;
        for (auto& g : m_grabs) {
            if (g.keycode != ev.xkey.keycode)
                continue;
            if (ev.type == KeyPress) {
                if ((ev.xkey.state & relevant) != g.mask)
                    continue;
                // Held keys repeat their press: only the released-to-pressed edge counts.
                if (g.down)
                    return;
                g.down = true;
                fire(g.handler, ShortcutState::Pressed);
                return;
            }
            // The release belongs to the chord of this key that is down, not to the first one listed.
            if (g.down) {
                g.down = false;
                fire(g.handler, ShortcutState::Released);
                return;
            }
        }
    }

    void fire(const ShortcutHandler& handler, ShortcutState state)
    {
        if (!handler)
            return;
        m_post([handler, state] { handler(state); });
    }

    void loop()
    {
        pthread_setname_np(pthread_self(), "zuvo-shortcuts");
        int xfd = ConnectionNumber(m_display);
        while (true) {
            while (XPending(m_display)) {
                XEvent ev;
                XNextEvent(m_display, &ev);
                handle(ev);
            }
            std::deque<Job> jobs;
            {
                std::lock_guard lock(m_mutex);
                if (m_stop)
                    break;
                jobs.swap(m_jobs);
            }
            if (!jobs.empty()) {
                for (auto& job : jobs)
                    job(m_display);
                XFlush(m_display);
                continue;
            }
            pollfd fds[2] = {{xfd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
            poll(fds, 2, -1);
            if (fds[1].revents & POLLIN) {
                char buf[64];
                while (read(m_wake[0], buf, sizeof buf) > 0) {
                }
            }
            if (fds[0].revents & (POLLHUP | POLLERR)) {
                log::error("desktop::shortcuts", "the X connection of the shortcuts was lost");
                break;
            }
        }
        // Jobs queued after the end still get an answer.
        std::lock_guard lock(m_mutex);
        m_dead = true;
        for (auto& job : m_jobs)
            job(nullptr);
        m_jobs.clear();
    }

    Poster m_post;
    std::string m_display_name;
    mutable std::mutex m_mutex;
    bool m_started = false;
    bool m_stop = false;
    bool m_dead = false;
    std::string m_start_error;
    Display* m_display = nullptr;
    int m_wake[2] = {-1, -1};
    ModifierBits m_bits;
    std::deque<Job> m_jobs;
    std::vector<Chord> m_registered; // under m_mutex, for is_registered
    std::vector<Grab> m_grabs;       // X thread only
    std::thread m_thread;
};

} // namespace

std::shared_ptr<GlobalShortcuts> make_x11_shortcuts(Poster post, std::string display_name)
{
    return std::make_shared<X11Shortcuts>(std::move(post), std::move(display_name));
}

std::shared_ptr<GlobalShortcuts> install_global_shortcuts(App& app)
{
    auto shortcuts = make_x11_shortcuts([&app](std::function<void()> fn) { app.post_to_ui(std::move(fn)); });
    app.states().manage<GlobalShortcuts>(shortcuts, StateRegistry::OnDuplicate::Abort);
    return shortcuts;
}

} // namespace zuvo::desktop
