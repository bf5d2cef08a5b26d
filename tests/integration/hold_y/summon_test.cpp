// The summon modes against a real X server: Hold-Y and the chord through the real facilities, the
// start-up fallback, the permission watch (with a settable permission), pause and shortcut capture.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "desktop/app.h"
#include "desktop/shortcuts.h"
#include "hotkey/notice.h"
#include "hotkey/summon.h"
#include "hotkey/x11_key_tap.h"
#include "settings/settings_commands.h"
#include "support/command_caller.h"
#include "support/log_capture.h"
#include "support/recording_sink.h"
#include "x_session.h"

namespace zuvo::hotkey {

// Failures show the notice as the pages get it.
void PrintTo(const Notice& notice, std::ostream* out) { *out << dump(notice_to_json(notice)); }

namespace {

using namespace std::chrono_literals;
using settings::SummonMode;

// "target|event|payload", as the recording sink lists them.
using Events = std::vector<std::string>;

// Keyboard access that the test switches on and off.
class SwitchableAccess : public platform::KeyboardAccess {
public:
    void set(bool granted) { m_granted.store(granted); }
    bool accessibility_trusted() const override { return m_granted.load(); }
    bool input_monitoring_allowed() const override { return m_granted.load(); }

private:
    std::atomic<bool> m_granted {true};
};

// Sleeps nothing and counts the pauses.
class CountingClock : public Clock {
public:
    void sleep_for(std::chrono::milliseconds) const override { ++sleeps; }
    mutable int sleeps = 0;
};

settings::Summon summon_in(SummonMode mode, std::string chord = settings::k_default_chord)
{
    settings::Summon s;
    s.mode = mode;
    s.chord = std::move(chord);
    return s;
}

class Summon : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_app.set_event_sink(m_sink);
        desktop::install_global_shortcuts(m_app);
        m_app.states().manage<platform::KeyboardAccess>(m_permission);
        m_app.states().manage(std::make_shared<settings::SettingsState>(settings::Settings {}));
        manage_summon_states(m_app);
        m_commands.emplace(m_app, commands());
    }

    HookShared& hook() { return *m_app.state<HookState>()->shared(); }

    // Types the keys, lets the tap and the UI loop catch up, and answers the events sent meanwhile.
    Events after(const std::string& keys)
    {
        m_app.process_pending();
        m_sink->clear();
        testing::xdotool(keys);
        if (auto tap = hook().tap())
            tap->settle();
        std::this_thread::sleep_for(50ms); // the shortcut thread posts its presses to the UI loop
        m_app.process_pending();
        return m_sink->lines();
    }

    int logged(const std::string& text) const { return static_cast<int>(m_logs.matching(text).size()); }

    desktop::Answer command(const std::string& name, const OrderedJson& args = OrderedJson::object())
    {
        return m_commands->call(name, args.dump());
    }

    testing::XServer m_server;
    desktop::App m_app;
    std::shared_ptr<test::RecordingSink> m_sink = std::make_shared<test::RecordingSink>();
    std::shared_ptr<SwitchableAccess> m_permission = std::make_shared<SwitchableAccess>();
    test::LogCapture m_logs;
    std::optional<test::CommandCaller> m_commands;
    const std::string m_summon = "mascot|hotkey:summon|null";
    const std::string m_hold = "keydown y sleep 0.5 keyup y";
    const std::string m_chord = "key ctrl+shift+y";
};

TEST_F(Summon, ModesSwitchBetweenHoldYAndTheChord)
{
    ASSERT_TRUE(apply_summon_settings(m_app, summon_in(SummonMode::LongpressY), true).ok());
    EXPECT_TRUE(hook().enabled());
    EXPECT_EQ(active_chord(), std::nullopt);
    EXPECT_EQ(after(m_hold), Events {m_summon});
    EXPECT_TRUE(after(m_chord).empty());
    EXPECT_EQ(logged("keyboard permissions: accessibility=true, input monitoring=true"), 1);

    m_app.state<NoticeState>()->set({"old", std::nullopt});
    m_sink->clear();
    ASSERT_TRUE(apply_summon_settings(m_app, summon_in(SummonMode::Chord), true).ok());
    EXPECT_FALSE(hook().enabled());
    EXPECT_EQ(active_chord(), settings::k_default_chord);
    EXPECT_EQ(logged("summon chord registered"), 1);
    EXPECT_EQ(m_app.state<NoticeState>()->get(), std::nullopt);
    m_app.process_pending();
    EXPECT_EQ(m_sink->lines(), (Events {"chat|app:notice|null", "mascot|app:notice|null"}));
    // One summon per press of the chord, none for a held Y.
    EXPECT_EQ(after(m_chord), Events {m_summon});
    EXPECT_TRUE(after(m_hold).empty());

    // Back to Hold-Y with another hold time: the chord is gone.
    settings::Summon y = summon_in(SummonMode::LongpressY);
    y.threshold_ms = 700;
    ASSERT_TRUE(apply_summon_settings(m_app, y, true).ok());
    EXPECT_EQ(hook().threshold_ms(), 700u);
    EXPECT_TRUE(after(m_chord).empty());
    EXPECT_TRUE(after(m_hold).empty()); // 500 ms is short of the new hold time
    EXPECT_EQ(after("keydown y sleep 0.8 keyup y"), Events {m_summon});
}

TEST_F(Summon, ApplyErrors)
{
    m_permission->set(false);
    auto refused = apply_summon_settings(m_app, summon_in(SummonMode::LongpressY), false);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error_text(), "Hold-Y needs Accessibility permission");
    EXPECT_FALSE(m_app.state<HookState>()->started());
    m_permission->set(true);

    auto bad = apply_summon_settings(m_app, summon_in(SummonMode::Chord, "Shift+"), true);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error_text().rfind("invalid shortcut 'Shift+': ", 0), 0u) << bad.error_text();
    EXPECT_EQ(active_chord(), std::nullopt);

    // The chord held by another program: refused, and nothing stays registered.
    Display* other = XOpenDisplay(nullptr);
    KeyCode y = XKeysymToKeycode(other, XK_y);
    XGrabKey(other, y, ControlMask | ShiftMask, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
    XSync(other, False);
    auto taken = apply_summon_settings(m_app, summon_in(SummonMode::Chord), true);
    ASSERT_FALSE(taken.ok());
    EXPECT_EQ(taken.error_text().rfind("could not register 'CommandOrControl+Shift+Y': ", 0), 0u) << taken.error_text();
    EXPECT_EQ(active_chord(), std::nullopt);
    XCloseDisplay(other);
}

TEST_F(Summon, StartUpFallsBackToTheChordWithANotice)
{
    struct Case {
        const char* name;
        bool granted;
        bool y_taken;     // another program holds the Y key
        bool chord_taken; // ... or Alt+F5
        SummonMode mode;
        std::string chord;
        int sleeps;
        const char* message;
        std::optional<std::string> action;
        bool chord_works; // the notice then names the chord as the summon in effect
    };
    const std::string taken = "Alt+F5 does not work: another program holds it. Nothing summons Zuvo now; choose another shortcut in Settings.";
    const Case cases[] = {
        {"no permission", false, false, false, SummonMode::LongpressY, settings::k_default_chord, 0,
         "Hold-Y needs keyboard permission. Using Ctrl+Shift+Y instead until it is granted.",
         "fix-permissions", true},
        {"y held elsewhere", true, true, false, SummonMode::LongpressY, settings::k_default_chord, 0,
         "Hold-Y is unavailable. Using Ctrl+Shift+Y instead.", std::nullopt, true},
        // A chord that another program holds is never named as the summon in use: nothing summons.
        {"hold-Y's fallback chord held elsewhere", true, true, true, SummonMode::LongpressY, "option+F5", 6,
         "Hold-Y is unavailable (the X server refused the keyboard hook; another program holds the Y key), and Alt+F5 "
         "does not work: another program holds it. Nothing summons Zuvo now; choose another shortcut in Settings.",
         std::nullopt, false},
        {"no permission and the fallback chord held elsewhere", false, false, true, SummonMode::LongpressY, "option+F5", 6,
         "Hold-Y needs keyboard permission, and Alt+F5 does not work: another program holds it. Nothing summons Zuvo now; "
         "choose another shortcut in Settings.",
         "fix-permissions", false},
        // The notices name the chord's keys as the user sees them, not as stored.
        {"the chosen chord held elsewhere", true, false, true, SummonMode::Chord, "option+F5", 12, taken.c_str(), std::nullopt,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_permission->set(c.granted);
        Display* other = XOpenDisplay(nullptr);
        if (c.y_taken) {
            XGrabKey(other, XKeysymToKeycode(other, XK_y), 0, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
            XSync(other, False);
        }
        if (c.chord_taken) {
            XGrabKey(other, XKeysymToKeycode(other, XK_F5), Mod1Mask, DefaultRootWindow(other), False, GrabModeAsync,
                     GrabModeAsync);
            XSync(other, False);
        }
        m_app.process_pending();
        m_sink->clear();
        CountingClock clock;
        apply_summon_at_start(m_app, summon_in(c.mode, c.chord), clock);
        EXPECT_EQ(clock.sleeps, c.sleeps);
        std::optional<std::string> in_effect = c.chord_works ? std::optional(c.chord) : std::nullopt;
        EXPECT_EQ(m_app.state<NoticeState>()->get(), (Notice {c.message, c.action, in_effect}));
        EXPECT_EQ(active_chord().has_value(), c.chord_works);
        EXPECT_FALSE(hook().enabled());
        m_app.process_pending();
        EXPECT_TRUE(m_sink->events().empty()); // the chat page asks with get_notice
        if (c.chord_works) {
            EXPECT_EQ(after(m_chord), Events {m_summon});
        }
        XCloseDisplay(other);
    }
    EXPECT_EQ(logged("long-press hook unavailable (Hold-Y needs Accessibility permission); using the chord fallback"), 2);
    EXPECT_EQ(logged("chord fallback could not be registered: "), 3);

    // The notice stays pending for every reader.
    auto first = command("get_notice");
    auto second = command("get_notice");
    EXPECT_EQ(first.json, R"({"message":")" + taken + R"(","action":null,"in_effect":null})");
    EXPECT_EQ(second.json, first.json);

    // A start that works stores nothing.
    m_app.state<NoticeState>()->clear();
    CountingClock clock;
    apply_summon_at_start(m_app, summon_in(SummonMode::LongpressY), clock);
    EXPECT_EQ(m_app.state<NoticeState>()->get(), std::nullopt);
    EXPECT_TRUE(hook().enabled());
}

TEST_F(Summon, HoldYProblemIsWhatTheStartWouldFind)
{
    EXPECT_EQ(hold_y_problem(m_app), std::nullopt);
    Display* other = XOpenDisplay(nullptr);
    XGrabKey(other, XKeysymToKeycode(other, XK_y), ShiftMask, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
    XSync(other, False);
    EXPECT_EQ(hold_y_problem(m_app), "the X server refused the keyboard hook; another program holds the Y key");
    XCloseDisplay(other);
    EXPECT_EQ(hold_y_problem(m_app), std::nullopt) << "the trial took no grab that stayed";

    // Hold-Y in effect holds the Y keys itself; in chord mode it lets them go.
    ASSERT_TRUE(apply_summon_settings(m_app, summon_in(SummonMode::LongpressY), false).ok());
    EXPECT_EQ(hold_y_problem(m_app), std::nullopt);
    EXPECT_EQ(after(m_hold), Events {m_summon});
    ASSERT_TRUE(apply_summon_settings(m_app, summon_in(SummonMode::Chord), false).ok());
    EXPECT_EQ(hold_y_problem(m_app), std::nullopt);
}

TEST(HoldYCheck, AServerWithoutXTest)
{
    testing::XServer server({"-extension", "XTEST"});
    auto problem = x11_tap_check()();
    ASSERT_TRUE(problem.has_value());
    EXPECT_EQ(problem->kind, HookStartError::Kind::Refused);
    EXPECT_EQ(problem->message, "the X server has no XTEST extension");
}

TEST_F(Summon, APutBackSummonFollowsTheHeldSectionAsTheStartDoes)
{
    // Y held by another program at the start: the chord fallback. A refused change to another chord
    // is put back to that fallback, its notice sent to the chat page at once.
    Display* other = XOpenDisplay(nullptr);
    XGrabKey(other, XKeysymToKeycode(other, XK_y), 0, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
    XSync(other, False);
    apply_summon_at_start(m_app, summon_in(SummonMode::LongpressY));
    ASSERT_EQ(active_chord(), settings::k_default_chord);
    ASSERT_TRUE(apply_summon_settings(m_app, summon_in(SummonMode::Chord, "Alt+F6"), true).ok());
    EXPECT_EQ(m_app.state<NoticeState>()->get(), std::nullopt);
    m_app.process_pending();
    m_sink->clear();
    restore_summon(m_app, summon_in(SummonMode::LongpressY));
    EXPECT_EQ(active_chord(), settings::k_default_chord);
    EXPECT_FALSE(hook().enabled());
    m_app.process_pending();
    const std::string unavailable = R"(app:notice|{"message":"Hold-Y is unavailable. Using Ctrl+Shift+Y instead.","action":null,"in_effect":"CommandOrControl+Shift+Y"})";
    EXPECT_EQ(m_sink->lines(), (Events {"chat|" + unavailable, "mascot|" + unavailable}));
    EXPECT_EQ(after(m_chord), Events {m_summon});
    EXPECT_TRUE(after("key alt+F6").empty());
    XCloseDisplay(other);

    // Hold-Y running: a refused change to a chord is put back to Hold-Y.
    ASSERT_TRUE(apply_summon_settings(m_app, summon_in(SummonMode::LongpressY), true).ok());
    ASSERT_TRUE(apply_summon_settings(m_app, summon_in(SummonMode::Chord, "Alt+F6"), true).ok());
    restore_summon(m_app, summon_in(SummonMode::LongpressY));
    EXPECT_TRUE(hook().enabled());
    EXPECT_EQ(active_chord(), std::nullopt);
    EXPECT_EQ(after(m_hold), Events {m_summon});
    EXPECT_TRUE(after("key alt+F6").empty());
    EXPECT_TRUE(after(m_chord).empty());

    // A chord that another program holds, put back after a refused change to Hold-Y (a reset whose
    // words could not be written): Hold-Y goes off again and the notice says that nothing summons.
    Display* holder = XOpenDisplay(nullptr);
    XGrabKey(holder, XKeysymToKeycode(holder, XK_F6), Mod1Mask, DefaultRootWindow(holder), False, GrabModeAsync, GrabModeAsync);
    XSync(holder, False);
    ASSERT_TRUE(apply_summon_settings(m_app, summon_in(SummonMode::LongpressY), true).ok());
    restore_summon(m_app, summon_in(SummonMode::Chord, "Alt+F6"));
    EXPECT_FALSE(hook().enabled());
    EXPECT_TRUE(after(m_hold).empty());
    auto notice = m_app.state<NoticeState>()->get();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->message, "Alt+F6 does not work: another program holds it. Nothing summons Zuvo now; choose another shortcut in Settings.");
    EXPECT_EQ(notice->in_effect, std::nullopt);
    XCloseDisplay(holder);
}

TEST_F(Summon, ARefusedChordLeavesTheChordBeforeItSummoning)
{
    // The running chord is given up before the new one is tried; another program holds the new one.
    settings::Settings held;
    held.summon = summon_in(SummonMode::Chord, "Alt+F6");
    ASSERT_TRUE(apply_summon_settings(m_app, held.summon, true).ok());
    m_app.state<settings::SettingsState>()->set(held);
    Display* other = XOpenDisplay(nullptr);
    XGrabKey(other, XKeysymToKeycode(other, XK_y), ControlMask | ShiftMask, DefaultRootWindow(other), False, GrabModeAsync,
             GrabModeAsync);
    XSync(other, False);

    settings::Settings changed = held;
    changed.summon.chord = settings::k_default_chord;
    auto refused = settings::change_settings(m_app, apply_summon_settings,
        [](desktop::App& app, const settings::Summon& summon) { restore_summon(app, summon); }, changed);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error_text().rfind("could not register 'CommandOrControl+Shift+Y': ", 0), 0u) << refused.error_text();
    EXPECT_EQ(m_app.state<settings::SettingsState>()->get().summon, held.summon);
    EXPECT_EQ(active_chord(), "Alt+F6");
    EXPECT_EQ(after("key alt+F6"), Events {m_summon}) << "the summon before the refused change still works";
    XCloseDisplay(other);
}

TEST_F(Summon, ThePermissionWatchMovesBetweenHoldYAndTheChord)
{
    ASSERT_TRUE(apply_summon_settings(m_app, summon_in(SummonMode::LongpressY), false).ok());
    bool last = true;
    permission_watch_step(m_app, last);
    EXPECT_TRUE(hook().enabled());

    m_app.process_pending();
    m_sink->clear();
    m_permission->set(false);
    permission_watch_step(m_app, last);
    EXPECT_FALSE(last);
    EXPECT_FALSE(hook().enabled());
    EXPECT_EQ(active_chord(), settings::k_default_chord);
    EXPECT_EQ(logged("keyboard permission was switched off; using the chord instead"), 1);
    m_app.process_pending();
    // The chat window shows it; the sleeping mascot names the chord by it.
    std::string notice = "app:notice|"
        R"({"message":"Hold-Y needs keyboard permission. Using Ctrl+Shift+Y instead until it is granted.","action":"fix-permissions",)"
        R"("in_effect":"CommandOrControl+Shift+Y"})";
    EXPECT_EQ(m_sink->lines(), (Events {"chat|" + notice, "mascot|" + notice}));
    EXPECT_EQ(after(m_chord), Events {m_summon});

    m_sink->clear();
    m_permission->set(true);
    permission_watch_step(m_app, last);
    EXPECT_TRUE(hook().enabled());
    EXPECT_EQ(active_chord(), std::nullopt);
    EXPECT_EQ(m_app.state<NoticeState>()->get(), std::nullopt);
    EXPECT_EQ(logged("keyboard permission granted; Hold-Y is on"), 1);
    m_app.process_pending();
    EXPECT_EQ(m_sink->lines(), (Events {"chat|app:notice|null", "mascot|app:notice|null"}));
    EXPECT_EQ(after(m_hold), Events {m_summon});

    // Taken away while another program holds the chord: the notice names no summon as working.
    Display* other = XOpenDisplay(nullptr);
    XGrabKey(other, XKeysymToKeycode(other, XK_y), ControlMask | ShiftMask, DefaultRootWindow(other), False, GrabModeAsync,
             GrabModeAsync);
    XSync(other, False);
    m_permission->set(false);
    permission_watch_step(m_app, last);
    EXPECT_EQ(m_app.state<NoticeState>()->get(),
              (Notice {"Hold-Y needs keyboard permission, and Ctrl+Shift+Y does not work: another program holds it. Nothing "
                       "summons Zuvo now; choose another shortcut in Settings.",
                       "fix-permissions", std::nullopt}));
    XCloseDisplay(other);
    m_permission->set(true);
    permission_watch_step(m_app, last);
    EXPECT_TRUE(hook().enabled());

    // Given back while another program holds the Y key: Hold-Y cannot start again, and the notice asks
    // no longer for the permission but names the chord that stands in.
    m_permission->set(false);
    permission_watch_step(m_app, last);
    if (auto tap = hook().tap())
        tap->settle(); // the tap has let the Y keys go
    other = XOpenDisplay(nullptr);
    XGrabKey(other, XKeysymToKeycode(other, XK_y), 0, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
    XSync(other, False);
    m_app.process_pending();
    m_sink->clear();
    m_permission->set(true);
    permission_watch_step(m_app, last);
    EXPECT_FALSE(hook().enabled());
    EXPECT_EQ(active_chord(), settings::k_default_chord);
    EXPECT_EQ(m_app.state<NoticeState>()->get(),
              (Notice {"Hold-Y is unavailable. Using Ctrl+Shift+Y instead.", std::nullopt, settings::k_default_chord}));
    m_app.process_pending();
    const std::string unavailable = "app:notice|"
        R"({"message":"Hold-Y is unavailable. Using Ctrl+Shift+Y instead.","action":null,"in_effect":"CommandOrControl+Shift+Y"})";
    EXPECT_EQ(m_sink->lines(), (Events {"chat|" + unavailable, "mascot|" + unavailable}));
    EXPECT_EQ(after(m_chord), Events {m_summon});
    XCloseDisplay(other);

    // In chord mode the watch leaves everything alone.
    m_app.state<settings::SettingsState>()->set([] {
        settings::Settings s;
        s.summon.mode = SummonMode::Chord;
        return s;
    }());
    ASSERT_TRUE(apply_summon_settings(m_app, summon_in(SummonMode::Chord), false).ok());
    m_permission->set(false);
    permission_watch_step(m_app, last);
    m_permission->set(true);
    permission_watch_step(m_app, last);
    EXPECT_FALSE(hook().enabled());
    EXPECT_EQ(m_app.state<NoticeState>()->get(), std::nullopt);
    EXPECT_EQ(active_chord(), settings::k_default_chord);
}

TEST_F(Summon, PauseAndShortcutCapture)
{
    ASSERT_TRUE(apply_summon_settings(m_app, summon_in(SummonMode::LongpressY), false).ok());
    EXPECT_TRUE(command("summon_set_paused", {{"paused", true}}).ok);
    EXPECT_TRUE(command("summon_set_paused", {{"paused", true}}).ok);
    EXPECT_EQ(logged("hold-Y paused for Settings"), 2);
    EXPECT_TRUE(after(m_hold).empty());
    EXPECT_TRUE(command("summon_set_paused", {{"paused", false}}).ok);
    EXPECT_EQ(logged("hold-Y resumed"), 1);
    EXPECT_EQ(after(m_hold), Events {m_summon});
    auto bad = command("summon_set_paused", {{"paused", "yes"}});
    EXPECT_FALSE(bad.ok);

    // Hold-Y mode: the end of a capture registers nothing.
    EXPECT_TRUE(command("summon_capture_end").ok);
    EXPECT_TRUE(after(m_chord).empty());

    ASSERT_TRUE(apply_summon_settings(m_app, summon_in(SummonMode::Chord), false).ok());
    EXPECT_TRUE(command("summon_capture_start").ok);
    EXPECT_TRUE(after(m_chord).empty());
    EXPECT_EQ(active_chord(), settings::k_default_chord);
    auto end = command("summon_capture_end");
    EXPECT_TRUE(end.ok);
    EXPECT_EQ(end.json, "null");
    EXPECT_EQ(after(m_chord), Events {m_summon});
}

} // namespace
} // namespace zuvo::hotkey
