/*
 * Checks the shortcut registration against a fake shortcut facility, a clock that only records its
 * waits, and captured log lines. One test varies how many registrations are refused and compares
 * attempts, waits and log output, then calls the stored handler by hand to see which key state
 * opens the application. The other covers a chord that cannot be parsed and an application with no
 * shortcut facility, where nothing may be retried.
 */
#include "listener/listener_run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "desktop/shortcuts.h"
#include "support/log_capture.h"

using namespace zuvo;
using namespace std::chrono_literals;

namespace {

// Refuses the first `refusals` registrations the way a chord still held by another program is refused.
struct RefusingShortcuts final : desktop::GlobalShortcuts {
    int refusals = 0;
    int attempts = 0;
    // Stays empty until a registration is accepted; is_registered answers from it alone, whatever
    // the chord.
    desktop::ShortcutHandler handler;
    Result<void> register_chord(const desktop::Chord&, desktop::ShortcutHandler h) override
    {
        ++attempts;
        // The count is raised first, so with refusals = 3 attempts 1 to 3 fail and the 4th stores
        // the handler.
        if (attempts <= refusals)
            return Error("the chord is held by another program");
        handler = std::move(h);
        return success();
    }
    Result<void> unregister(const desktop::Chord&) override { return success(); }
    Result<void> unregister_all() override { return success(); }
    bool is_registered(const desktop::Chord&) const override { return bool(handler); }
};

// Returns at once, so the retries cost the test no real time. The members are mutable because
// sleep_for is const.
struct SleepRecorder final : Clock {
    mutable std::mutex mutex;
    mutable std::vector<std::chrono::milliseconds> sleeps;
    void sleep_for(std::chrono::milliseconds d) const override
    {
        std::lock_guard lock(mutex);
        sleeps.push_back(d);
    }
};

} // namespace

TEST(ListenForShortcut, retries_a_refused_chord_seven_times_150_ms_apart_and_logs_the_outcome)
{
    const std::string ok_line = "[app_lib::listener::run][INFO] summon listener: listening for the shortcut";
    const std::string refused_line = "[app_lib::listener::run][WARN] summon listener: could not register "
                                     "'CommandOrControl+Shift+Y': the chord is held by another program";
    struct Row {
        int refusals;
        int attempts;
        bool registered;
    };
    // Rows 6 and 7 mark the limit: after six refusals the seventh attempt still succeeds, while a
    // seventh refusal ends the retries, as 100 does.
    for (Row row : {Row {0, 1, true}, Row {3, 4, true}, Row {6, 7, true}, Row {7, 7, false}, Row {100, 7, false}}) {
        SCOPED_TRACE(row.refusals);
        desktop::App app;
        auto shortcuts = std::make_shared<RefusingShortcuts>();
        shortcuts->refusals = row.refusals;
        app.states().manage<desktop::GlobalShortcuts>(shortcuts);
        std::atomic<int> opened = 0;
        listener::Openings openings([&opened]() -> Result<process::Command> {
            ++opened;
            return process::Command("/bin/true");
        });
        SleepRecorder clock;
        test::LogCapture logged;

        listener::listen_for_shortcut(app, "CommandOrControl+Shift+Y", openings, clock);

        EXPECT_EQ(shortcuts->attempts, row.attempts);
        // Waits fall only between attempts: seven attempts give six waits (900 ms in total), and a
        // first-time success gives none.
        EXPECT_EQ(clock.sleeps, std::vector<std::chrono::milliseconds>(row.attempts - 1, 150ms));
        EXPECT_EQ(logged.has(ok_line), row.registered);
        // Refusals that are retried stay out of the log; only the final failure gives a warning,
        // and just one.
        EXPECT_EQ(logged.matching(refused_line).size(), row.registered ? 0u : 1u);
        if (row.registered) {
            // The registered handler opens the application on a press, not on the release.
            shortcuts->handler(desktop::ShortcutState::Released);
            EXPECT_EQ(opened.load(), 0);
            shortcuts->handler(desktop::ShortcutState::Pressed);
            EXPECT_EQ(opened.load(), 1);
        }
    }
}

TEST(ListenForShortcut, an_invalid_chord_or_no_shortcut_facility_is_one_warning_and_no_registration)
{
    listener::Openings openings([]() -> Result<process::Command> { return Error("not expected"); });
    SleepRecorder clock;
    test::LogCapture logged;
    {
        desktop::App app;
        auto shortcuts = std::make_shared<RefusingShortcuts>();
        app.states().manage<desktop::GlobalShortcuts>(shortcuts);
        listener::listen_for_shortcut(app, "Shift+Nonsense", openings, clock);
        EXPECT_EQ(shortcuts->attempts, 0);
    }
    {
        // No GlobalShortcuts is managed here, so the valid chord has nothing to register with.
        desktop::App bare;
        listener::listen_for_shortcut(bare, "Control+K", openings, clock);
    }
    EXPECT_TRUE(logged.has("[app_lib::listener::run][WARN] summon listener: invalid shortcut 'Shift+Nonsense'"));
    EXPECT_TRUE(logged.has("[app_lib::listener::run][WARN] summon listener: could not register 'Control+K': "
                           "system-wide shortcuts are not available"));
    // Both cases share one capture and one clock, so two warnings mean one each.
    EXPECT_EQ(logged.matching("[WARN]").size(), 2u);
    EXPECT_TRUE(clock.sleeps.empty());
}
