#include "lib/start.h"

#include <gtest/gtest.h>

using namespace zuvo::lib;

TEST(Start, argument_scan)
{
    struct Case { std::vector<const char*> argv; bool listener; bool summon; };
    const Case cases[] = {
        {{"zuvo"}, false, false},
        {{"--summon"}, false, false},                         // the program name never counts
        {{"zuvo", "--summon"}, false, true},
        {{"zuvo", "file.txt", "-x", "--summon"}, false, true}, // after unknown arguments too
        {{"zuvo", "--summon-listener"}, true, false},
        {{"zuvo", "--summon", "--summon-listener"}, true, true},
        {{"zuvo", "--summon-listener", "--summon"}, true, true},
        {{"zuvo", "--summon=1"}, false, false},
        {{"zuvo", "--Summon"}, false, false},
        {{"zuvo", "-summon"}, false, false},
        {{"zuvo", "--summon-listener=yes", "--SUMMON-LISTENER", "-summon-listener"}, false, false},
        {{"zuvo", " --summon"}, false, false},
    };
    for (auto& c : cases) {
        auto mode = scan_arguments(static_cast<int>(c.argv.size()), c.argv.data());
        std::string shown;
        for (auto* a : c.argv)
            shown += std::string(a) + " ";
        EXPECT_EQ(mode.summon_listener, c.listener) << shown;
        EXPECT_EQ(mode.summon, c.summon) << shown;
    }
}

TEST(Start, launch_summon_is_taken_once_and_an_early_summon_waits_until_the_page_asks)
{
    // A second start's summon before the mascot page has asked: kept, once however many come.
    EXPECT_TRUE(keep_summon_until_asked());
    EXPECT_TRUE(keep_summon_until_asked());
    EXPECT_TRUE(take_launch_summon());
    EXPECT_FALSE(take_launch_summon());
    // Once the page has asked, it takes summons as events: nothing more is kept.
    EXPECT_FALSE(keep_summon_until_asked());
    EXPECT_FALSE(take_launch_summon());
    set_launch_summon();
    EXPECT_TRUE(take_launch_summon());
    EXPECT_FALSE(take_launch_summon());
}
