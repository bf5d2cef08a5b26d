// Hold-Y against a real X server: xdotool types into a focused window while the tap runs.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include "hotkey/hook.h"
#include "hotkey/x11_key_tap.h"
#include "x_session.h"

namespace zuvo::hotkey {
namespace {

using testing::TextWindow;
using testing::xdotool;
using testing::XServer;

// Runs the tap between xdotool and a focused text window. A test checks two things: the line that
// reached the window, and how often the summon callback ran.
class HoldY : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The order matters: the window and the tap both connect to the display, so the server has
        // to be up first.
        m_server = std::make_unique<XServer>();
        m_window = std::make_unique<TextWindow>();
        auto error = start_hook(m_hook, [this] {
            // The time is stored before the count goes up, so whoever sees the new count also sees
            // the time that belongs to it.
            m_fired_at.store(hook_clock_ms());
            ++m_summons;
        });
        ASSERT_FALSE(error) << error->message;
        // The scripts are written around these 400 ms: a sleep of 0.5 or 0.6 seconds counts as a
        // hold, a plain "key y" does not.
        shared()->set_hold_time(400);
        shared()->enable();
    }

    HookShared* shared() { return m_hook.shared().get(); }

    // Types the script, then Return once the tap has re-posted everything; answers the line typed.
    std::string type(const std::string& script)
    {
        xdotool(script);
        // Without this wait, Return could overtake letters the tap still holds back, and the line
        // would be cut short.
        shared()->tap()->settle();
        // A press left pending would spill over into the next script typed by the same test.
        EXPECT_EQ(shared()->press_state().kind, PressKind::Idle) << script;
        xdotool("key Return");
        return m_window->next_line();
    }

    // Members are destroyed in reverse order, so the hook goes first, then the window, and the
    // server they use goes last.
    std::unique_ptr<XServer> m_server;
    std::unique_ptr<TextWindow> m_window;
    HookState m_hook {x11_tap_runner()};
    std::atomic<int> m_summons {0};
    std::atomic<std::uint64_t> m_fired_at {0};
};

TEST_F(HoldY, Scenarios)
{
    struct Scenario {
        const char* name;
        const char* script;
        const char* text;
        int summons;
    };
    // Two rows traced: with "keydown y sleep 0.6 keyup y" the 600 ms pass the 400 ms limit, so the
    // y is swallowed and one summons counted. With y and e overlapping, e arrives while y is still
    // undecided, so y turns out to be typing and "ye" comes out in order with no summons.
    const Scenario scenarios[] = {
        {"short y", "key y", "y", 0},
        {"held y", "keydown y sleep 0.6 keyup y", "", 1},
        {"held past auto-repeat", "keydown y sleep 1.2 keyup y", "", 1},
        {"y and e overlapping", "keydown y keydown e keyup e keyup y", "ye", 0},
        {"keys typed during a hold", "keydown y sleep 0.6 key a key b keyup y", "ab", 1},
        {"ctrl+y passes", "key ctrl+y", "^y", 0},
        {"short shift+y", "key shift+y", "Y", 0},
        {"held shift+y", "keydown shift keydown y sleep 0.6 keyup y keyup shift", "", 1},
        {"shift pressed while pending", "keydown y keydown shift key e keyup shift keyup y", "yE", 0},
        {"overlapping taps", "keydown y keydown a keyup y keydown y keyup a keyup y", "yay", 0},
        {"quick word", "type yyey", "yyey", 0},
    };
    for (const auto& s : scenarios) {
        SCOPED_TRACE(s.name);
        // The counter runs on through all scenarios, so each is judged by the difference.
        int before = m_summons.load();
        EXPECT_EQ(type(s.script), s.text);
        EXPECT_EQ(m_summons.load() - before, s.summons);
    }
}

TEST_F(HoldY, FiresAtTheHoldTime)
{
    shared()->set_hold_time(300);
    // 220 ms stays under the 300 ms limit, so the letter is typed and nothing fires; the count of
    // 1 expected further down relies on that.
    EXPECT_EQ(type("keydown y sleep 0.22 keyup y"), "y");
    EXPECT_EQ(m_summons.load(), 0);

    // Watch the press go pending to learn when the server saw the key, then hold past the time.
    std::uint64_t since = 0;
    // Typed from a second thread, so that this one can watch the press state while the key is
    // still down.
    std::thread typing([] { xdotool("keydown y sleep 0.5 keyup y"); });
    // Polls every millisecond and keeps the first pending time it sees. The press is pending only
    // until the hold time passes, so a coarse poll could miss it; since stays 0 in that case and
    // the assertion below stops the test.
    for (int i = 0; i < 2000 && since == 0; ++i) {
        PressState p = shared()->press_state();
        if (p.kind == PressKind::Pending)
            since = p.since_ms;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    typing.join();
    shared()->tap()->settle();
    ASSERT_NE(since, 0u);
    ASSERT_EQ(m_summons.load(), 1);
    // For example, pending at 1000 and fired at 1310 gives 310, within 300 to 375. The numbers are
    // unsigned, so a firing before the press would wrap to a huge value and fail the upper bound.
    std::uint64_t late = m_fired_at.load() - since;
    EXPECT_GE(late, 300u);
    EXPECT_LE(late, 300u + 15u + 60u); // one timer period and some scheduling slack
    xdotool("key Return");
    // The held y was swallowed, so Return ends an empty line.
    EXPECT_EQ(m_window->next_line(), "");
}

TEST_F(HoldY, PausedDisabledAndChatFocusedLeaveYAlone)
{
    (void)shared()->swap_paused(true);
    // The same half-second hold is used throughout, longer than the fixture's 400 ms, so only the
    // state being switched decides between a typed y and a summons.
    EXPECT_EQ(type("keydown y sleep 0.5 keyup y"), "y");
    (void)shared()->swap_paused(false);
    EXPECT_EQ(type("keydown y sleep 0.5 keyup y"), "");
    EXPECT_EQ(m_summons.load(), 1);

    shared()->disable_hook();
    EXPECT_EQ(type("keydown y sleep 0.5 keyup y"), "y");
    shared()->enable();

    shared()->set_chat_focused(true);
    EXPECT_EQ(type("keydown y sleep 0.5 keyup y"), "y");
    shared()->set_chat_focused(false);
    EXPECT_EQ(type("keydown y sleep 0.5 keyup y"), "");
    // Two in all: one after the pause ended and one after the chat lost focus. The holds made
    // while paused, disabled or chat-focused added none.
    EXPECT_EQ(m_summons.load(), 2);
}

} // namespace
} // namespace zuvo::hotkey

namespace zuvo::hotkey {
namespace {

// Another client holding a plain Y grab, as the summon listener does while the application starts.
class OtherGrab {
public:
    OtherGrab()
    {
        m_display = XOpenDisplay(nullptr);
        if (!m_display)
            throw std::runtime_error("cannot open the test display");
        m_code = XKeysymToKeycode(m_display, XK_y);
        XGrabKey(m_display, m_code, 0, DefaultRootWindow(m_display), False, GrabModeAsync, GrabModeAsync);
        // XGrabKey is only queued by Xlib; the round trip makes sure the server has handled it
        // before the constructor returns.
        XSync(m_display, False);
    }
    // The server drops a client's grabs when its connection closes, so no explicit ungrab is
    // needed.
    ~OtherGrab() { XCloseDisplay(m_display); }

private:
    Display* m_display;
    KeyCode m_code;
};

TEST(HoldYStart, AHeldYKeyIsRefusedAfterTheRetriesAndWinsOnceFreed)
{
    testing::XServer server;
    HookState hook {x11_tap_runner()};
    {
        OtherGrab other;
        auto begun = std::chrono::steady_clock::now();
        auto error = start_hook(hook, [] {});
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind, HookStartError::Kind::Refused);
        EXPECT_EQ(error->message, "the X server refused the keyboard hook; another program holds the Y key");
        // The refusal may come only after the retries, at least 6 × 150 = 900 ms after the start.
        EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(6 * 150));
        EXPECT_FALSE(hook.started());
    }
    // Freed during the retries: the start succeeds.
    auto other = std::make_unique<OtherGrab>();
    std::thread release([&] {
        // 400 ms falls inside the 900 ms of retries, so the first attempts meet the grab and a
        // later one finds the key free.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        other.reset();
    });
    // An empty result means that the hook started.
    EXPECT_FALSE(start_hook(hook, [] {}));
    release.join();
    EXPECT_TRUE(hook.started());

    // Started and disabled, the grabs are let go; someone else takes Y; a new start is refused.
    hook.shared()->disable_hook();
    // Waits until the tap has let go of its grabs. Otherwise the next client's grab could be
    // refused, and Xlib's default error handler ends the process on such an error.
    hook.shared()->tap()->settle();
    OtherGrab squatter;
    auto error = start_hook(hook, [] {});
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, HookStartError::Kind::Refused);
}

TEST(HoldYStart, WaylandAndAMissingDisplayAreRefused)
{
    HookState hook {x11_tap_runner()};
    // The Wayland refusal is expected by its own message, and no X server is started for this
    // test.
    setenv("WAYLAND_DISPLAY", "wayland-0", 1);
    auto error = start_hook(hook, [] {});
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, HookStartError::Kind::Refused);
    EXPECT_EQ(error->message, "Hold-Y needs an X11 session");
    // Both variables are cleared so that the second start gets as far as opening the display,
    // which must then fail with a different message.
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("XDG_SESSION_TYPE");
    setenv("DISPLAY", ":65000", 1);
    error = start_hook(hook, [] {});
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, HookStartError::Kind::Refused);
    EXPECT_EQ(error->message, "cannot open the X display");
}

} // namespace
} // namespace zuvo::hotkey
