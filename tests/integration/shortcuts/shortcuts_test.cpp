// System-wide chords against a real X server: edge-triggered presses under auto-repeat, lock keys, conflicts.
#include <gtest/gtest.h>
// After GoogleTest: Xlib defines macros such as None and Bool.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "desktop/shortcuts.h"
#include "support/x_display.h"

using namespace std::chrono_literals;
using namespace zuvo::desktop;

namespace {

// Checks global shortcuts with real key events. Each test that needs a server starts an X display,
// builds shortcuts on it, registers chords and sends keys through xdotool, while a Recorder
// collects the states its handler is given. Posted work runs at once on whichever thread posts it,
// so the Recorder guards its list with a mutex and wakes the waiting test through a condition
// variable. Its counts are totals since it was made, so a test waits for 2 and then 4, not for 2
// twice.
struct Recorder {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<ShortcutState> seen;

    // The handler holds this Recorder by address, so the Recorder must stay in place and alive for
    // as long as the handler can be called.
    ShortcutHandler handler()
    {
        return [this](ShortcutState s) {
            std::lock_guard lock(mutex);
            seen.push_back(s);
            changed.notify_all();
        };
    }
    // Returns as soon as at least `n` states are there, or false at the limit. More may still
    // follow, so exact counts need a look at the snapshot afterwards.
    bool wait_for(std::size_t n, std::chrono::milliseconds limit = 3000ms)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return seen.size() >= n; });
    }
    std::vector<ShortcutState> snapshot()
    {
        std::lock_guard lock(mutex);
        return seen;
    }
};

// Stands in for a main loop: nothing is queued, so no loop has to run for handlers to be called.
Poster inline_poster()
{
    return [](std::function<void()> fn) { fn(); };
}

// Text that does not parse fails the test but lets it go on with an empty chord.
Chord chord(const char* text)
{
    auto c = parse_chord(text);
    EXPECT_TRUE(c.ok()) << c.error_text();
    return c.value_or({});
}

} // namespace

TEST(GlobalShortcutsX11, a_held_chord_fires_once_per_press)
{
    zuvo::test::XDisplay x;
    ASSERT_TRUE(x.ok());
    // Fast auto-repeat, so that holding for a moment sends many repeated presses.
    Display* control = XOpenDisplay(x.name().c_str());
    ASSERT_NE(control, nullptr);
    // Repeats start after 100 ms and then come every 20 ms, so holding for 0.6 s gives about (600
    // - 100) / 20 = 25 of them.
    ASSERT_TRUE(XkbSetAutoRepeatRate(control, XkbUseCoreKbd, 100, 20));
    // The new rate must have reached the server before the first key goes down.
    XSync(control, False);
    auto shortcuts = make_x11_shortcuts(inline_poster(), x.name());
    Recorder rec;
    ASSERT_TRUE(shortcuts->register_chord(chord("CommandOrControl+Shift+Y"), rec.handler()).ok());
    // Another spelling of the same chord must be found, so the lookup goes by the parsed chord and
    // not by its text.
    EXPECT_TRUE(shortcuts->is_registered(chord("ctrl+shift+y")));

    ASSERT_EQ(x.sh("xdotool keydown ctrl+shift+y sleep 0.6 keyup y keyup shift keyup ctrl"), 0);
    ASSERT_TRUE(rec.wait_for(2));
    // Leaves time for surplus states to arrive, which the wait for two would not notice.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(rec.snapshot(), (std::vector {ShortcutState::Pressed, ShortcutState::Released}));

    // A second press fires again, also with Num Lock and Caps Lock on.
    ASSERT_EQ(x.sh("xdotool key Num_Lock key Caps_Lock key ctrl+shift+y"), 0);
    ASSERT_TRUE(rec.wait_for(4));
    EXPECT_EQ(rec.snapshot().size(), 4u);

    // Y without the modifiers, or with one more, is not the chord.
    ASSERT_EQ(x.sh("xdotool key y key ctrl+y key ctrl+shift+alt+y"), 0);
    // There is no event to wait for when nothing should happen, hence a fixed pause.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(rec.snapshot().size(), 4u);

    ASSERT_TRUE(shortcuts->unregister_all().ok());
    EXPECT_FALSE(shortcuts->is_registered(chord("ctrl+shift+y")));
    ASSERT_EQ(x.sh("xdotool key ctrl+shift+y"), 0);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(rec.snapshot().size(), 4u);
    XCloseDisplay(control);
}

TEST(GlobalShortcutsX11, two_chords_on_one_key_keep_their_own_press)
{
    zuvo::test::XDisplay x;
    ASSERT_TRUE(x.ok());
    auto shortcuts = make_x11_shortcuts(inline_poster(), x.name());
    Recorder plain, shifted;
    ASSERT_TRUE(shortcuts->register_chord(chord("Ctrl+Y"), plain.handler()).ok());
    ASSERT_TRUE(shortcuts->register_chord(chord("Ctrl+Shift+Y"), shifted.handler()).ok());
    // The release of the second chord must reach it, or its next press is taken for a repeat.
    ASSERT_EQ(x.sh("xdotool key ctrl+shift+y"), 0);
    ASSERT_TRUE(shifted.wait_for(2));
    ASSERT_EQ(x.sh("xdotool key ctrl+shift+y"), 0);
    ASSERT_TRUE(shifted.wait_for(4));
    EXPECT_EQ(shifted.snapshot(),
        (std::vector {ShortcutState::Pressed, ShortcutState::Released, ShortcutState::Pressed, ShortcutState::Released}));
    // Both chords share the Y key, yet the one without Shift must stay silent while Shift is held.
    EXPECT_TRUE(plain.snapshot().empty());
}

TEST(GlobalShortcutsX11, a_second_grabber_gets_the_reason)
{
    zuvo::test::XDisplay x;
    ASSERT_TRUE(x.ok());
    // Two separate objects on one display act as two programs competing for the same key.
    auto first = make_x11_shortcuts(inline_poster(), x.name());
    auto second = make_x11_shortcuts(inline_poster(), x.name());
    Recorder rec;
    ASSERT_TRUE(first->register_chord(chord("Super+Alt+F5"), rec.handler()).ok());

    // Cmd and Option mean Super and Alt here, and the error prints the chord in one fixed form
    // whatever spelling was used.
    auto taken = second->register_chord(chord("Cmd+Option+F5"), rec.handler());
    ASSERT_FALSE(taken.ok());
    EXPECT_EQ(taken.error_text(), "Alt+Super+F5 is already taken by another program (BadAccess)");
    EXPECT_FALSE(second->is_registered(chord("Super+Alt+F5")));

    // A repeat within the same object has its own message, so it is told apart from a conflict
    // with another program.
    auto again = first->register_chord(chord("Super+Alt+F5"), rec.handler());
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error_text(), "Alt+Super+F5 is already registered");

    // Once the first lets go, the second can take it.
    ASSERT_TRUE(first->unregister(chord("Super+Alt+F5")).ok());
    EXPECT_TRUE(second->register_chord(chord("Super+Alt+F5"), rec.handler()).ok());
}

TEST(GlobalShortcutsX11, no_display_is_an_error_not_a_crash)
{
    // Making the object succeeds even without a display; the failure is reported by the
    // registration, and clearing an empty set still works.
    auto shortcuts = make_x11_shortcuts(inline_poster(), ":65000");
    auto r = shortcuts->register_chord(chord("Ctrl+Y"), nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error_text(), "cannot open the X display");
    EXPECT_TRUE(shortcuts->unregister_all().ok());
}
