/*
 * Runs the summon code against an application whose shortcut facility and clock are fakes, and
 * checks what a user would be left with: the chords held, the active chord, the stored notice and
 * the logged warnings. A call goes through the settings logic to the fake facility, which accepts
 * or refuses the chord, and the fixture collects the warnings on the way. The active chord lives
 * in a process-wide variable of the summon code, not in the fixture, so it outlasts each test
 * until a later switch replaces it.
 */
#include "hotkey/summon.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "common/log.h"
#include "desktop/shortcuts.h"
#include "support/x_display.h"

using namespace zuvo;

namespace {

// The shortcut facility as the summon code sees it: accepts or refuses every chord.
struct FakeShortcuts : desktop::GlobalShortcuts {
    bool refuse = false;
    int registers = 0;
    std::vector<desktop::Chord> held;
    // The handler is dropped, so no test here can simulate a press of the chord.
    Result<void> register_chord(const desktop::Chord& c, desktop::ShortcutHandler) override
    {
        // Counted before the refusal, so that failed attempts show up in the retry totals.
        ++registers;
        if (refuse)
            return Error("Control+Shift+Y is already taken by another program (BadAccess)");
        held.push_back(c);
        return success();
    }
    // The summon code clears chords with unregister_all alone, so this and is_registered are only
    // stubs that the interface demands.
    Result<void> unregister(const desktop::Chord&) override { return success(); }
    Result<void> unregister_all() override
    {
        held.clear();
        return success();
    }
    bool is_registered(const desktop::Chord&) const override { return false; }
};

// Counts the waits between attempts instead of sleeping and checks that each is the 150 ms retry
// pause. The counter is mutable because sleep_for is const.
struct CountingClock : Clock {
    mutable int sleeps = 0;
    void sleep_for(std::chrono::milliseconds d) const override
    {
        EXPECT_EQ(d, std::chrono::milliseconds(150));
        ++sleeps;
    }
};

struct Fixture {
    desktop::App app {std::make_shared<InlineExecutor>()};
    std::shared_ptr<FakeShortcuts> shortcuts = std::make_shared<FakeShortcuts>();
    std::shared_ptr<hotkey::NoticeState> notices = std::make_shared<hotkey::NoticeState>();
    std::vector<std::string> warnings;
    Fixture()
    {
        // Managed under the interface type, because that is the type the summon code looks up.
        app.states().manage<desktop::GlobalShortcuts>(shortcuts);
        app.states().manage(notices);
        // Keeps only warnings, cut after the 24 characters of the target and level prefix, so that
        // tests compare the bare message.
        log::set_capture([this](const std::string& line) {
            if (line.find("[WARN]") != std::string::npos)
                warnings.push_back(line.substr(line.find("[app_lib::hotkey][WARN] ") + 24));
        });
    }
    // The capture holds a pointer to this fixture, so it must be gone before the fixture is.
    ~Fixture() { log::set_capture({}); }
};

} // namespace

TEST(SummonAtStart, a_default_start_falls_back_to_the_chord_with_a_notice)
{
    test::XDisplay x; // the keyboard permissions hold when the display opens
    ASSERT_TRUE(x.ok());
    setenv("DISPLAY", x.name().c_str(), 1);
    Fixture f;
    CountingClock clock;
    hotkey::apply_summon_at_start(f.app, settings::Settings {}, clock);
    unsetenv("DISPLAY");

    // Waits fall only between attempts, and the fallback chord registers at its first try, so it
    // adds none.
    EXPECT_EQ(clock.sleeps, 0); // Hold-Y mode: one call
    ASSERT_EQ(f.warnings.size(), 1u);
    EXPECT_EQ(f.warnings[0], "long-press hook unavailable (the Hold-Y key hook is not available in this build); using the chord fallback");
    ASSERT_EQ(f.shortcuts->held.size(), 1u);
    EXPECT_EQ(f.shortcuts->held[0], (desktop::Chord {desktop::k_mod_control | desktop::k_mod_shift, "KeyY"}));
    // The active chord keeps the text from the settings, while the facility holds the parsed form.
    EXPECT_EQ(hotkey::active_chord(), "CommandOrControl+Shift+Y");
    EXPECT_EQ(f.notices->get(), (hotkey::Notice {"Hold-Y is unavailable. Using CommandOrControl+Shift+Y instead.", std::nullopt}));
}

TEST(SummonAtStart, a_refused_chord_is_tried_seven_times_twice_and_the_notice_still_stored)
{
    unsetenv("DISPLAY"); // no display: the keyboard permission counts as missing
    Fixture f;
    f.shortcuts->refuse = true;
    CountingClock clock;
    settings::Settings s;
    s.summon.mode = settings::SummonMode::Chord;
    s.summon.chord = "Ctrl + Alt + K";
    hotkey::apply_summon_at_start(f.app, s, clock);

    // Seven attempts to apply the chord, then seven more as the fallback, make 14 registrations.
    // Each round waits only between its attempts, 6 + 6 = 12 times.
    EXPECT_EQ(f.shortcuts->registers, 14);
    EXPECT_EQ(clock.sleeps, 12);
    ASSERT_EQ(f.warnings.size(), 2u);
    // The fake's refusal is a fixed text, so it names Control+Shift+Y whatever chord was asked
    // for.
    EXPECT_EQ(f.warnings[0], "long-press hook unavailable (could not register 'Ctrl + Alt + K': Control+Shift+Y is already "
                             "taken by another program (BadAccess)); using the chord fallback");
    EXPECT_EQ(f.warnings[1], "chord fallback could not be registered: could not register 'Ctrl + Alt + K': Control+Shift+Y is "
                             "already taken by another program (BadAccess)");
    EXPECT_EQ(hotkey::active_chord(), std::nullopt);
    EXPECT_EQ(f.notices->get(), (hotkey::Notice {"Hold-Y needs keyboard permission. Using Ctrl + Alt + K instead until it is granted.",
                                    std::string("fix-permissions")}));
}

TEST(SummonModes, chord_mode_registers_and_withdraws_the_notice)
{
    Fixture f;
    f.notices->set({"old", std::nullopt});
    settings::Summon chord {settings::SummonMode::Chord, 400, "Cmd+F5"};
    ASSERT_TRUE(hotkey::apply_summon_settings(f.app, chord, false).ok());
    EXPECT_EQ(f.shortcuts->held, (std::vector {desktop::Chord {desktop::k_mod_super, "F5"}}));
    EXPECT_EQ(f.notices->get(), std::nullopt);

    // The old chord is unregistered before the new one is parsed, so a chord that cannot be parsed
    // leaves neither Cmd+F5 held nor a chord active.
    settings::Summon bad {settings::SummonMode::Chord, 400, "Ctrl+Nope"};
    auto refused = hotkey::apply_summon_settings(f.app, bad, false);
    EXPECT_EQ(refused.error_text(), "invalid shortcut 'Ctrl+Nope': Couldn't recognize \"Nope\" as a valid key for hotkey");
    EXPECT_TRUE(f.shortcuts->held.empty());
    EXPECT_EQ(hotkey::active_chord(), std::nullopt);
}
