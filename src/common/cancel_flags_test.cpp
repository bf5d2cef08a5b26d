#include "common/cancel_flags.h"

#include <gtest/gtest.h>

using namespace zuvo;

TEST(CancelFlags, one_job_per_key_whose_entry_leaves_however_the_job_ends)
{
    CancelFlags flags;
    EXPECT_FALSE(flags.cancel("a")) << "nothing runs yet";
    CancelFlag seen;
    try {
        auto job = flags.begin("a");
        ASSERT_TRUE(job);
        seen = job->flag();
        EXPECT_FALSE(flags.begin("a")) << "a second job of the same key is refused";
        auto other = flags.begin("b");
        ASSERT_TRUE(other);
        EXPECT_TRUE(flags.cancel("a"));
        EXPECT_TRUE(seen->load());
        EXPECT_FALSE(other->flag()->load()) << "the other job's flag is its own";
        throw 1;
    } catch (int) {
    }
    EXPECT_FALSE(flags.running("a"));
    EXPECT_FALSE(flags.running("b"));
    auto again = flags.begin("a");
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->flag()->load()) << "a new job starts with a fresh flag";
}
