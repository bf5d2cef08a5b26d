// Global shortcuts on X11: passive key grabs on the root window, on an X11 keyboard and thread of their
// own. Each grab is repeated for every combination of the lock modifiers (Caps, Num, Scroll) so that a
// lit lock key does not hide the chord.
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/thread.h"
#include "desktop/app.h"
#include "desktop/shortcuts.h"
#include "desktop/x11_keyboard.h"

// After our headers: X.h defines macros such as None and Success.
#include <X11/X.h>
#include <X11/XF86keysym.h>
#include <X11/keysym.h>

namespace zuvo::desktop {

namespace {

// Turns a chord's key name into an X keysym: letters, digits, numpad digits and function keys by
// arithmetic, the rest from a table. A name found in neither gives NoSymbol.
KeySym keysym_of(const std::string& key)
{
    // Letters use the lower-case keysyms, those of the unshifted key: "KeyC" gives XK_a + 2, which
    // is XK_c. Shift is carried by the chord's modifiers instead.
    if (key.size() == 4 && key.starts_with("Key"))
        return XK_a + (key[3] - 'A');
    if (key.size() == 6 && key.starts_with("Digit"))
        return XK_0 + (key[5] - '0');
    // The digit test keeps the result within XK_KP_0 to XK_KP_9. Longer numpad names, such as
    // "NumpadAdd", fall through to the table.
    if (key.size() == 7 && key.starts_with("Numpad") && key[6] >= '0' && key[6] <= '9')
        return XK_KP_0 + (key[6] - '0');
    // The function keysyms follow one another without a gap, so "F12" gives XK_F1 + 11, which is
    // XK_F12.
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

// One grabbed chord as the X thread knows it. Keycode and mask are worked out once, at
// registration, and both on_key and ungrab rely on them staying as they are.
struct Grab {
    Chord chord;
    x11::Keycode keycode = 0;
    // Holds the chord's own modifiers only; masks_of adds the lock bits for the grab and on_key
    // strips them from the event.
    unsigned mask = 0;
    ShortcutHandler handler;
    // Set from the first press until the release, which is how a repeat is told from a new press.
    bool down = false;
};

// Names the chord in error messages, modifiers in a fixed order: control and shift with KeyK give
// "Control+Shift+KeyK".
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

// Callers hand closures to the X thread through run_on_thread and get the result back; key events
// reach on_key on that same thread. So m_grabs needs no lock, and m_mutex guards the start-up
// state and m_registered, the copy other threads read.
class X11Shortcuts final : public GlobalShortcuts, private x11::KeyboardClient {
public:
    X11Shortcuts(Poster post, std::string display_name)
        : m_post(std::move(post))
        , m_display_name(std::move(display_name))
    {
    }

    ~X11Shortcuts() override
    {
        // There is no keyboard if nothing was registered or opening failed. Otherwise its loop
        // must be told to stop before the join below, because the thread body ignores its stop
        // token.
        if (m_keyboard)
            m_keyboard->stop();
        m_thread = {}; // joins before the connection goes
    }

    Result<void> register_chord(const Chord& chord, ShortcutHandler handler) override
    {
        // The first call also opens the display and starts the thread, so a failure there comes
        // back as this registration's error.
        return run_on_thread([&] { return do_register(chord, handler); });
    }

    Result<void> unregister(const Chord& chord) override
    {
        // Without this check run_on_thread would open a display just to find an empty list. A
        // failed start counts as not opened too.
        if (!opened())
            return success(); // nothing can be registered
        return run_on_thread([&]() -> Result<void> {
            for (auto it = m_grabs.begin(); it != m_grabs.end(); ++it)
                if (it->chord == chord) {
                    // The grab is released first, since ungrab reads keycode, mask and chord from
                    // the element that erase destroys. A chord that is not in the list still ends
                    // in success.
                    ungrab(*it);
                    m_grabs.erase(it);
                    break;
                }
            return success();
        });
    }

    Result<void> unregister_all() override
    {
        if (!opened())
            return success(); // nothing can be registered
        return run_on_thread([&]() -> Result<void> {
            // ungrab leaves m_grabs alone, so the loop stays valid; the list is emptied in one go
            // afterwards.
            for (auto& g : m_grabs)
                ungrab(g);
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
    bool opened() const
    {
        std::lock_guard lock(m_mutex);
        return m_started && m_keyboard;
    }

    // Call with m_mutex held. The first outcome, good or bad, is kept for later calls, so a
    // display that could not be opened is not tried again.
    Result<void> start_locked()
    {
        if (m_started)
            return m_keyboard ? success() : Result<void>(Error(m_start_error));
        m_started = true;
        x11::KeyboardOptions options;
        options.display_name = m_display_name;
        auto keyboard = x11::Keyboard::open(options, *this);
        if (!keyboard.ok()) {
            m_start_error = keyboard.error().code == static_cast<int>(x11::OpenProblem::NoWakeChannel)
                ? "cannot create the shortcut thread's wake pipe"
                : "cannot open the X display";
            return Error(m_start_error);
        }
        m_keyboard = std::move(*keyboard);
        // The bits the chords are grabbed with stay those of the start.
        const x11::ModifierMap& map = m_keyboard->modifiers();
        // If these bits followed later changes of the modifier map, ungrab would name other masks
        // than the ones grabbed and leave the old grabs in place.
        m_bits = map;
        m_control = x11::ModifierMap::one_of(map.control, x11::k_control);
        m_alt = x11::ModifierMap::one_of(map.alt, 1u << 3);   // Mod1
        m_super = x11::ModifierMap::one_of(map.super, 1u << 6); // Mod4
        // The plain pointer is good for the thread's whole life, as the destructor joins before
        // m_keyboard is released. The modifier bits are set before the thread starts, so it reads
        // them without the lock.
        m_thread = start_named("zuvo-shortcuts", [keyboard = m_keyboard.get()](std::stop_token) {
            if (keyboard->run() == x11::LoopEnd::HungUp)
                log::error("desktop::shortcuts", "the X connection of the shortcuts was lost");
        }, {"desktop::shortcuts", "shortcut thread"});
        return success();
    }

    template<typename F>
    Result<void> run_on_thread(F&& body)
    {
        x11::Keyboard* keyboard = nullptr;
        {
            // The lock ends before call(): do_register and ungrab take m_mutex on the X thread, so
            // holding it while waiting for them would deadlock.
            std::lock_guard lock(m_mutex);
            auto started = start_locked();
            if (!started.ok())
                return started;
            keyboard = m_keyboard.get();
        }
        auto answer = keyboard->call<Result<void>>(std::forward<F>(body));
        if (!answer)
            return Error("the shortcut connection to the X server was lost");
        return std::move(*answer);
    }

    unsigned mask_of(const Chord& c) const
    {
        unsigned m = 0;
        if (c.modifiers & k_mod_control)
            m |= m_control;
        if (c.modifiers & k_mod_alt)
            m |= m_alt;
        if (c.modifiers & k_mod_super)
            m |= m_super;
        if (c.modifiers & k_mod_shift)
            m |= x11::k_shift;
        return m;
    }

    std::vector<unsigned> masks_of(const Grab& g) const
    {
        std::vector<unsigned> masks;
        for (unsigned locks : m_bits.lock_variants())
            masks.push_back(g.mask | locks);
        return masks;
    }

    Result<void> do_register(const Chord& chord, const ShortcutHandler& handler)
    {
        // Keeps each chord in the list at most once, which lets unregister stop at the first
        // match.
        for (auto& g : m_grabs)
            if (g.chord == chord)
                return Error(zuvo::format("{} is already registered", chord_text(chord)));
        KeySym sym = keysym_of(chord.key);
        x11::Keycode code = m_keyboard->key_of(x11::Keysym(sym));
        if (code == 0)
            return Error(zuvo::format("the key {} is not on this keyboard", chord.key));
        Grab grab {chord, code, mask_of(chord), handler, false};
        if (auto refusal = m_keyboard->grab_keys({code}, masks_of(grab), {.owner_events = true, .sync_keyboard = false})) {
            if (refusal->taken())
                return Error(zuvo::format("{} is already taken by another program (BadAccess)", chord_text(chord)), k_chord_taken);
            return Error(zuvo::format("the X server refused to grab {} (error {})", chord_text(chord), refusal->error_code));
        }
        // Both lists grow only after the server accepted the grab, so a refused chord leaves no
        // trace in either.
        m_grabs.push_back(std::move(grab));
        std::lock_guard lock(m_mutex);
        m_registered.push_back(chord);
        return success();
    }

    void ungrab(const Grab& g)
    {
        m_keyboard->ungrab_keys({g.keycode}, masks_of(g));
        m_keyboard->sync();
        std::lock_guard lock(m_mutex);
        std::erase(m_registered, g.chord);
    }

    void on_key(const x11::KeyInput& key) override
    {
        // Bits outside this set are ignored. For Control+KeyK with Num Lock lit, the state holds
        // control and the lock's bit; masking leaves control, equal to g.mask. An extra Shift
        // survives the masking, so that press does not match.
        const unsigned relevant = m_control | m_alt | m_super | x11::k_shift;
        for (auto& g : m_grabs) {
            if (g.keycode != key.code)
                continue;
            if (key.down) {
                if ((key.state & relevant) != g.mask)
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
                // The modifiers are not compared on release, as the user may let go of Control
                // before the key itself.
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
        // The closure holds its own copy of the handler, because the Grab may be erased before the
        // poster runs it. The poster is called on the X thread.
        m_post([handler, state] { handler(state); });
    }

    Poster m_post;
    std::string m_display_name;
    mutable std::mutex m_mutex;
    bool m_started = false;
    std::string m_start_error;
    std::unique_ptr<x11::Keyboard> m_keyboard;
    x11::ModifierMap m_bits;
    unsigned m_control = x11::k_control;
    unsigned m_alt = 0;
    unsigned m_super = 0;
    std::vector<Chord> m_registered; // under m_mutex, for is_registered
    std::vector<Grab> m_grabs;       // X thread only
    std::jthread m_thread;
};

} // namespace

std::shared_ptr<GlobalShortcuts> make_x11_shortcuts(Poster post, std::string display_name)
{
    return std::make_shared<X11Shortcuts>(std::move(post), std::move(display_name));
}

std::shared_ptr<GlobalShortcuts> install_global_shortcuts(App& app)
{
    // The lambda refers to app, so app must outlive the shortcut thread that posts through it.
    auto shortcuts = make_x11_shortcuts([&app](std::function<void()> fn) { app.post_to_ui(std::move(fn)); });
    app.states().manage<GlobalShortcuts>(shortcuts, StateRegistry::OnDuplicate::Abort);
    return shortcuts;
}

} // namespace zuvo::desktop
