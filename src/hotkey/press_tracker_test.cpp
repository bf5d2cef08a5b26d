// The long-press transition table, row by row, and the timer's step.
#include "hotkey/press_tracker.h"

#include <gtest/gtest.h>

namespace zuvo::hotkey {
namespace {

using Kind = ReplayAction::Kind;

// Events say through is_y which key is the Y; the codes only have to differ, so that an expected
// action shows which key it replays.
constexpr std::uint32_t k_y = 29;
constexpr std::uint32_t k_e = 26;
constexpr std::uint32_t k_shift = 0x1;

// These helpers fill KeyEvent by position (down, is_y, blocking_modifier, key_code, flags,
// now_ms), so a new or moved field there must be followed here. Releases carry no flags.
KeyEvent y_down(std::uint64_t t, std::uint32_t flags = 0) { return {true, true, false, k_y, flags, t}; }
KeyEvent y_up(std::uint64_t t) { return {false, true, false, k_y, 0, t}; }
KeyEvent e_down(std::uint64_t t, std::uint32_t flags = 0) { return {true, false, false, k_e, flags, t}; }
KeyEvent e_up(std::uint64_t t) { return {false, false, false, k_e, 0, t}; }

// Reaches the wanted state through real events, since the state cannot be set from outside. With
// the default hold time of 400 ms and a press at 1000, Fired needs a tick at 1400, while
// Interrupted needs another key at 1010, well before that.
PressTracker tracker_in(PressKind kind, std::uint64_t since = 1000)
{
    PressTracker t;
    if (kind == PressKind::Idle)
        return t;
    (void)t.on_key(y_down(since), false);
    if (kind == PressKind::Fired) {
        EXPECT_TRUE(t.tick(since + 400));
    }
    if (kind == PressKind::Interrupted)
        (void)t.on_key(e_down(since + 10), false);
    // Checks the setup itself, so that a broken way into a state is not mistaken for a broken row.
    EXPECT_EQ(t.state().kind, kind);
    return t;
}

struct Row {
    const char* name;
    PressKind from;
    KeyEvent event;
    PressKind to;
    Verdict verdict;
    std::vector<ReplayAction> actions;
};

TEST(PressTracker, TransitionTable)
{
    KeyEvent ctrl_y = y_down(2000);
    ctrl_y.blocking_modifier = true;
    // Pending rows count from the press at 1000: 1399 is 399 ms held and still short, 1400 is
    // exactly 400 ms and already fires, on a repeat as on a release. When another key interrupts,
    // the order of the actions matters: the held-back Y is tapped first, then the other key is
    // pressed with its own modifiers.
    const std::vector<Row> rows = {
        {"idle, y down", PressKind::Idle, y_down(2000), PressKind::Pending, Verdict::Swallow, {}},
        {"idle, ctrl+y", PressKind::Idle, ctrl_y, PressKind::Idle, Verdict::Pass, {}},
        {"idle, other down", PressKind::Idle, e_down(2000), PressKind::Idle, Verdict::Pass, {}},
        {"idle, y up", PressKind::Idle, y_up(2000), PressKind::Idle, Verdict::Pass, {}},
        {"pending, repeat early", PressKind::Pending, y_down(1399), PressKind::Pending, Verdict::Swallow, {}},
        {"pending, repeat at hold time", PressKind::Pending, y_down(1400), PressKind::Fired, Verdict::Swallow, {{Kind::Fire}}},
        {"pending, other down", PressKind::Pending, e_down(1100, k_shift), PressKind::Interrupted, Verdict::Swallow,
         {{Kind::TapKey, k_y, 0}, {Kind::PressKey, k_e, k_shift}}},
        {"pending, release at hold time", PressKind::Pending, y_up(1400), PressKind::Idle, Verdict::Swallow, {{Kind::Fire}}},
        {"pending, short release", PressKind::Pending, y_up(1399), PressKind::Idle, Verdict::Swallow, {{Kind::TapKey, k_y, 0}}},
        {"pending, other up", PressKind::Pending, e_up(1100), PressKind::Pending, Verdict::Pass, {}},
        {"fired, repeat", PressKind::Fired, y_down(1500), PressKind::Fired, Verdict::Swallow, {}},
        {"fired, other down", PressKind::Fired, e_down(1500), PressKind::Fired, Verdict::Pass, {}},
        {"fired, y up", PressKind::Fired, y_up(1500), PressKind::Idle, Verdict::Swallow, {}},
        {"interrupted, y repeat", PressKind::Interrupted, y_down(1500), PressKind::Interrupted, Verdict::Pass, {}},
        {"interrupted, other down", PressKind::Interrupted, e_down(1500), PressKind::Interrupted, Verdict::Pass, {}},
        {"interrupted, y up", PressKind::Interrupted, y_up(1500), PressKind::Idle, Verdict::Swallow, {}},
        {"interrupted, other up", PressKind::Interrupted, e_up(1500), PressKind::Interrupted, Verdict::Pass, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh tracker for each row keeps one transition from leaking into the next.
        PressTracker t = tracker_in(row.from);
        Decision d = t.on_key(row.event, false);
        EXPECT_EQ(t.state().kind, row.to);
        EXPECT_EQ(d.verdict, row.verdict);
        EXPECT_EQ(d.actions, row.actions);
    }
}

TEST(PressTracker, ShortPressReplaysWithTheModifiersOfThePress)
{
    PressTracker t;
    (void)t.on_key(y_down(0, k_shift), false);
    // The release has no flags, so the Shift expected below can only come from the stored press.
    Decision d = t.on_key(y_up(100), false);
    ASSERT_EQ(d.actions.size(), 1u);
    EXPECT_EQ(d.actions[0], (ReplayAction {Kind::TapKey, k_y, k_shift}));
}

TEST(PressTracker, TimerFiresOnceAtTheHoldTime)
{
    PressTracker t;
    t.set_threshold(300);
    (void)t.on_key(y_down(1000), false);
    // Pressed at 1000 with a hold time of 300: 299 ms is too short and 300 ms fires. The tick at
    // 1400 finds Fired instead of Pending, so the summon goes off once.
    EXPECT_FALSE(t.tick(1299));
    EXPECT_TRUE(t.tick(1300));
    EXPECT_FALSE(t.tick(1400));
    // The release after a timer fire is swallowed and fires nothing more.
    Decision d = t.on_key(y_up(1500), false);
    EXPECT_EQ(d.verdict, Verdict::Swallow);
    EXPECT_TRUE(d.actions.empty());
    EXPECT_EQ(t.state().kind, PressKind::Idle);
}

TEST(PressTracker, ClockGoingBackSaturatesElapsedAtZero)
{
    PressTracker t;
    (void)t.on_key(y_down(5000), false);
    // Times are unsigned, so a plain 10 - 5000 would wrap to a huge hold and fire at once. Elapsed
    // time has to count as zero, which makes the release a short press.
    EXPECT_FALSE(t.tick(10));
    EXPECT_EQ(t.on_key(y_up(10), false).actions, (std::vector<ReplayAction> {{Kind::TapKey, k_y, 0}}));
}

TEST(PressTracker, ChatFocusPassesOnlyNewPresses)
{
    PressTracker idle;
    EXPECT_EQ(idle.on_key(y_down(0), true).verdict, Verdict::Pass);
    EXPECT_EQ(idle.state().kind, PressKind::Idle);

    // Focus moving to the chat during a press must not cut it off: the Y down was swallowed, so
    // its release still has to produce the tap or the letter would be lost.
    PressTracker pending = tracker_in(PressKind::Pending, 0);
    Decision d = pending.on_key(y_up(100), true);
    EXPECT_EQ(d.verdict, Verdict::Swallow);
    EXPECT_EQ(d.actions.size(), 1u);
}

TEST(PressTracker, HoldTimeIsClampedAndResetReturnsToIdle)
{
    PressTracker t;
    // Values outside 250 to 900 ms land on the nearer bound: 100 becomes 250 and 5000 becomes 900.
    t.set_threshold(100);
    EXPECT_EQ(t.threshold_ms(), 250u);
    t.set_threshold(5000);
    EXPECT_EQ(t.threshold_ms(), 900u);
    (void)t.on_key(y_down(0), false);
    t.reset(600);
    EXPECT_EQ(t.state().kind, PressKind::Idle);
    EXPECT_EQ(t.threshold_ms(), 600u);
    // A press swallowed before the reset is forgotten: its release passes.
    EXPECT_EQ(t.on_key(y_up(10), false).verdict, Verdict::Pass);
}

} // namespace
} // namespace zuvo::hotkey
