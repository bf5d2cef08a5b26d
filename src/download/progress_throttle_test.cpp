/*
 * Drives the throttle with a clock stepped by hand, so both sides of the 100 ms limit are hit
 * exactly.
 */
#include "download/progress_throttle.h"

#include <gtest/gtest.h>

#include "support/step_clock.h"

using namespace std::chrono_literals;
using zuvo::download::ProgressThrottle;

TEST(ProgressThrottle, the_first_then_one_per_interval_and_always_the_final)
{
    zuvo::test::StepClock clock;
    ProgressThrottle throttle(clock);
    int sent = 0;
    // Report 1 is due, 2 to 999 find 0 ms elapsed, and 1000 equals the total.
    for (int i = 1; i <= 1000; ++i) // 1,000 reports at one moment
        sent += throttle.admit(std::uint64_t(i), 1000);
    EXPECT_EQ(sent, 2) << "the first and the final";

    ProgressThrottle unknown(clock);
    EXPECT_TRUE(unknown.admit(1, std::nullopt));
    clock.advance(99ms);
    EXPECT_FALSE(unknown.admit(2, std::nullopt));
    clock.advance(1ms);
    EXPECT_TRUE(unknown.admit(3, std::nullopt));
    EXPECT_FALSE(unknown.admit(4, 10)) << "too soon after the last";
    clock.advance(-5s); // a clock reading earlier than the last report
    EXPECT_FALSE(unknown.admit(5, std::nullopt));
    // Refused reports leave the last time unchanged, so the clock now stands 150 ms after report
    // 3.
    clock.advance(5s + 150ms);
    EXPECT_TRUE(unknown.admit(6, std::nullopt));
    EXPECT_TRUE(unknown.admit(7, 7)) << "the final at once";
}
