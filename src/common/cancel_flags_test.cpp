/*
 * Checks that a key admits one job at a time, that cancelling reaches just that job, and that
 * callers who join a running job learn its outcome. The tests take jobs from a CancelFlags, end
 * them by an exception, by finish() or by leaving a scope, and then look at the key and at the
 * shared JobEnd. One test waits on a second thread to check the order of events: the key is freed
 * before the outcome is told.
 */
#include "common/cancel_flags.h"

#include <thread>

#include <gtest/gtest.h>

using namespace zuvo;

TEST(CancelFlags, one_job_per_key_whose_entry_leaves_however_the_job_ends)
{
    CancelFlags flags;
    EXPECT_FALSE(flags.cancel("a")) << "nothing runs yet";
    // Declared outside the try block: the shared pointer keeps the flag readable apart from the
    // job.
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
        // Unwinding destroys both jobs, and their destructors remove the entries for "a" and "b".
        throw 1;
    } catch (int) {
    }
    EXPECT_FALSE(flags.running("a"));
    EXPECT_FALSE(flags.running("b"));
    auto again = flags.begin("a");
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->flag()->load()) << "a new job starts with a fresh flag";
}

TEST(CancelFlags, a_joined_job_tells_its_outcome_once_its_entry_has_left)
{
    CancelFlags flags;
    auto entered = flags.begin_or_join("a");
    ASSERT_TRUE(std::holds_alternative<CancelFlags::Job>(entered));
    auto& job = std::get<CancelFlags::Job>(entered);
    auto joined = flags.begin_or_join("a");
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<JobEnd>>(joined));
    auto end = std::get<std::shared_ptr<JobEnd>>(joined);

    std::optional<Result<void>> told;
    bool left_first = false;
    // The thread may reach wait() before or after finish(); a stored outcome is returned at once,
    // so both orders pass.
    std::thread waiter([&] {
        told = end->wait();
        left_first = !flags.running("a");
    });
    EXPECT_TRUE(flags.cancel("a")) << "a cancel reaches the one job that both callers share";
    EXPECT_TRUE(job.flag()->load());
    job.finish(Error("The download was cancelled."));
    job.finish(success()); // only the first outcome counts
    // The join must come before `told` and `left_first` are read, as the thread writes them
    // without a lock.
    waiter.join();
    ASSERT_TRUE(told);
    EXPECT_EQ(told->error_text(), "The download was cancelled.");
    EXPECT_TRUE(left_first) << "a caller told of the end finds the key free";
    EXPECT_FALSE(end->wait().ok()) << "and a late look gives the same outcome";

    // A job dropped without an outcome still lets its joiners go.
    std::shared_ptr<JobEnd> orphan;
    {
        auto dropped = flags.begin_or_join("b");
        // The second call joins the first one's job. When the block ends, the job's destructor
        // supplies the outcome, so wait() below cannot hang.
        orphan = std::get<std::shared_ptr<JobEnd>>(flags.begin_or_join("b"));
    }
    EXPECT_EQ(orphan->wait().error_text(), "the job ended without an outcome");
    EXPECT_TRUE(std::holds_alternative<CancelFlags::Job>(flags.begin_or_join("b")));
}
