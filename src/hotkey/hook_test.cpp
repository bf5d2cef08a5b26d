// start_hook's reporting rules, with stand-in taps on the hook thread.
#include "hotkey/hook.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/wait_until.h"

namespace zuvo::hotkey {
namespace {

using namespace std::chrono_literals;

// Counts the calls that reach the tap. grab_answer is what grab_now() returns; left empty, it
// means the grabs were taken.
struct CountingTap : TapControl {
    std::atomic<int> follows {0};
    std::atomic<int> grabs {0};
    std::optional<HookStartError> grab_answer;
    void follow_flags() override { ++follows; }
    std::optional<HookStartError> grab_now() override
    {
        ++grabs;
        return grab_answer;
    }
};

TEST(StartHook, ALateTapRemovesItselfAndALaterStartTriesAgain)
{
    std::atomic<int> runs {0};
    std::atomic<int> removed {0};
    auto tap = std::make_shared<CountingTap>();
    HookState state([&](std::shared_ptr<HookShared>, SummonCallback, TapReport report) {
        // The first run reports at about 300 ms, when the starter has already given up at 100 ms
        // and marked the slot abandoned. report() then answers false, and the tap counts its own
        // removal.
        if (++runs == 1) {
            std::this_thread::sleep_for(300ms);
            if (!report(std::nullopt, tap))
                ++removed;
            return;
        }
        (void)report(std::nullopt, tap);
    }, 100ms);

    auto error = start_hook(state, [] {});
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, HookStartError::Kind::Failed);
    EXPECT_EQ(error->message, "the keyboard hook did not report back");
    EXPECT_FALSE(state.started());
    // The late report comes some 200 ms after start_hook returned, so poll for it, for about a
    // second at most.
    for (int i = 0; i < 100 && removed == 0; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(removed.load(), 1);
    // start_hook attaches a tap only after a report it accepted, so the late one never reaches the
    // shared state.
    EXPECT_EQ(state.shared()->tap(), nullptr);

    // The failed start left m_started false, so this call makes a fresh slot and a second hook
    // thread. An empty result means success.
    EXPECT_FALSE(start_hook(state, [] {}));
    EXPECT_TRUE(state.started());
    EXPECT_EQ(runs.load(), 2);
}

TEST(StartHook, AHookThreadThatEndsWithoutAReportFailsTheStartAtOnce)
{
    for (bool throws : {false, true}) {
        SCOPED_TRACE(throws ? "throws" : "returns");
        // Neither variant calls report(). The guard in start_hook's thread body marks the slot
        // closed on a plain return and during unwinding alike, which wakes the starter.
        HookState state([throws](std::shared_ptr<HookShared>, SummonCallback, TapReport) {
            if (throws)
                throw std::runtime_error("no keyboard");
        }, 20s);
        auto begun = std::chrono::steady_clock::now();
        auto error = start_hook(state, [] {});
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind, HookStartError::Kind::Failed);
        EXPECT_EQ(error->message, "the keyboard hook did not report back");
        // The bound of 10 s lies well below the 20 s deadline, so waiting that out would fail here
        // even on a slow machine.
        EXPECT_LT(std::chrono::steady_clock::now() - begun, 10s) << "answered at the end of the thread, not at the deadline";
        EXPECT_FALSE(state.started());
    }
}

TEST(StartHook, ARefusedStartStaysUnstartedAndAStartedHookTakesItsGrabsAgain)
{
    std::atomic<int> runs {0};
    auto tap = std::make_shared<CountingTap>();
    HookState state([&](std::shared_ptr<HookShared>, SummonCallback, TapReport report) {
        if (++runs == 1)
            (void)report(HookStartError {HookStartError::Kind::Refused, "the X server has no XTEST extension"}, nullptr);
        else
            (void)report(std::nullopt, tap);
    });
    auto error = start_hook(state, [] {});
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, HookStartError::Kind::Refused);
    EXPECT_EQ(error->message, "the X server has no XTEST extension");
    // An error that was reported is handed back unchanged, and start_hook returns before it
    // attaches a tap or starts the timer.
    EXPECT_FALSE(state.started());

    EXPECT_FALSE(start_hook(state, [] {}));
    // A first successful start leaves the grabbing to the runner; grab_now() is called only when
    // the threads run already.
    EXPECT_EQ(tap->grabs.load(), 0);
    // Started: no new thread, the grabs are taken again and their refusal is the answer.
    tap->grab_answer = HookStartError {HookStartError::Kind::Refused, "busy"};
    error = start_hook(state, [] {});
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message, "busy");
    EXPECT_EQ(runs.load(), 2);
    EXPECT_EQ(tap->grabs.load(), 1);
}

TEST(StartHook, TheTimerFiresAHeldPressOnceAndOnlyWhileActive)
{
    std::atomic<int> summons {0};
    auto tap = std::make_shared<CountingTap>();
    HookState state([&](std::shared_ptr<HookShared>, SummonCallback, TapReport report) { (void)report(std::nullopt, tap); });
    ASSERT_FALSE(start_hook(state, [&] { ++summons; }));
    auto shared = state.shared();
    shared->set_hold_time(250);
    // Needed before the first key: on_key() returns an empty decision while the detector is
    // inactive, and no press would begin.
    shared->enable();

    // The stamp must come from hook_clock_ms(), because the timer adds the hold time to it and
    // compares the sum with that clock.
    KeyEvent y {true, true, false, 29, 0, hook_clock_ms()};
    EXPECT_EQ(shared->on_key(y).verdict, Verdict::Swallow);
    ASSERT_TRUE(test::wait_until([&] { return summons.load() > 0; }, 10s, 1ms));
    // tick() moves the press from Pending to Fired before the callback runs, so the timer finds
    // nothing more to fire until Y is released and pressed again.
    EXPECT_EQ(summons.load(), 1);
    EXPECT_EQ(shared->press_state().kind, PressKind::Fired);

    // Paused: the press is reset, events pass and the timer does nothing.
    y.down = false;
    (void)shared->on_key(y);
    (void)shared->swap_paused(true);
    y.down = true;
    y.now_ms = hook_clock_ms();
    EXPECT_EQ(shared->on_key(y).verdict, Verdict::Pass);
    // Longer than the hold time of 250 ms, so a press wrongly left pending would have fired by
    // now.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(summons.load(), 1);
    EXPECT_GE(tap->follows.load(), 2); // enable and pause told the tap

    // The timer sleeps until the pending press's deadline; a shorter hold time wakes it early.
    (void)shared->swap_paused(false);
    bool measured = false;
    // Up to five tries, since a try counts only if the hold time was changed soon enough after the
    // press.
    for (int attempt = 0; attempt < 5 && !measured; ++attempt) {
        int before = summons.load();
        y.down = false;
        (void)shared->on_key(y);
        shared->set_hold_time(900);
        y.down = true;
        y.now_ms = hook_clock_ms();
        EXPECT_EQ(shared->on_key(y).verdict, Verdict::Swallow);
        // Gives the timer time to fall asleep on the 900 ms deadline. After the change it
        // recomputes the deadline from the press itself: pressed at 0 and changed at 100, it is
        // due at 250, not at 350.
        std::this_thread::sleep_for(100ms);
        shared->set_hold_time(250);
        // Times in the hook's own clock, the one its deadlines are counted in.
        auto changed = hook_clock_ms() - y.now_ms;
        ASSERT_TRUE(test::wait_until([&] { return summons.load() > before; }, 10s, 1ms));
        auto took = hook_clock_ms() - y.now_ms;
        EXPECT_EQ(summons.load(), before + 1);
        // A change that came late (a loaded machine) cannot tell an early wake from the old deadline.
        if (changed > 300)
            continue;
        measured = true;
        EXPECT_GE(took, 250u);
        // Even a change at 300 ms leaves 550 ms for the early wake to show.
        EXPECT_LT(took, 850u) << "the old deadline of 900 ms was waited out";
    }
    EXPECT_TRUE(measured) << "the hold time never changed within 300 ms of the press";
}

} // namespace
} // namespace zuvo::hotkey
