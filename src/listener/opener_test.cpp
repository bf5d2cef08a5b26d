/*
 * Drives the throttled opening with a clock moved by hand and short shell commands in place of the
 * application. Most commands count their calls, so the count shows how many summons got past the
 * throttle. An opened child's failure is logged after the opening has returned, so those tests
 * poll the captured log. The clock and the counters are used by reference and are therefore
 * declared before the Openings that use them. The last test is a plain table of paths for the
 * bundle search.
 */
#include "listener/opener.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <csignal>
#include <system_error>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/file_io.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

using namespace zuvo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Time moves only when a test moves it. The mutex is mutable because now() is const and still has
// to lock.
struct ManualClock final : Clock {
    mutable std::mutex mutex;
    std::chrono::steady_clock::time_point t = std::chrono::steady_clock::time_point(100s);
    std::chrono::steady_clock::time_point now() const override
    {
        std::lock_guard lock(mutex);
        return t;
    }
    void advance(std::chrono::milliseconds d)
    {
        std::lock_guard lock(mutex);
        t += d;
    }
    void set(std::chrono::steady_clock::time_point to)
    {
        std::lock_guard lock(mutex);
        t = to;
    }
};

// The count goes up when the command is built, which is after the throttle check and before the
// spawn. The counter is held by reference and must outlive the returned callback.
listener::SummonCommand counting(std::atomic<int>& runs, std::string script = "exit 0")
{
    return [&runs, script]() -> Result<process::Command> {
        ++runs;
        return process::Command("/bin/sh", {"-c", script});
    };
}

} // namespace

TEST(OpenAppForSummon, opens_at_most_once_every_fifteen_seconds)
{
    struct Row {
        std::chrono::milliseconds gap;
        int opened;
    };
    // 14.9 s is still too early and exactly 15 s is enough. With -1 s the clock runs backwards,
    // which must not open a second time.
    for (Row row : {Row {10s, 1}, Row {14900ms, 1}, Row {15s, 2}, Row {-1s, 1}}) {
        SCOPED_TRACE(row.gap.count());
        ManualClock clock;
        std::atomic<int> runs = 0;
        listener::Openings openings(counting(runs), clock);
        EXPECT_TRUE(openings.open_app_for_summon());
        clock.advance(row.gap);
        openings.open_app_for_summon();
        EXPECT_EQ(runs.load(), row.opened);
    }
}

TEST(OpenAppForSummon, a_held_running_lock_clears_the_throttle_and_a_failed_opening_does_not_count)
{
    ManualClock clock;
    std::atomic<int> runs = 0;
    listener::Openings openings(counting(runs), clock);
    // With no opening yet, the throttle counts as over.
    EXPECT_TRUE(openings.throttle_over());
    EXPECT_TRUE(openings.open_app_for_summon());
    EXPECT_FALSE(openings.throttle_over());
    // The clock has not moved, so the next opening succeeds only because the last one was
    // forgotten.
    openings.clear();
    EXPECT_TRUE(openings.open_app_for_summon());
    EXPECT_EQ(runs.load(), 2);

    test::LogCapture logged;
    std::atomic<int> tries = 0;
    // This command is built without error and fails only when it is spawned, so the attempt is
    // counted though nothing opens.
    listener::Openings broken([&tries]() -> Result<process::Command> {
        ++tries;
        return process::Command("/nonexistent/zuvo", {"--summon"});
    }, clock);
    EXPECT_FALSE(broken.open_app_for_summon());
    EXPECT_FALSE(broken.open_app_for_summon()); // tried again at once
    EXPECT_EQ(tries.load(), 2);
    EXPECT_TRUE(logged.has("[app_lib::listener::run][INFO] summon while Zuvo is closed; opening Zuvo"));
    EXPECT_TRUE(logged.has("[app_lib::listener::run][WARN] cannot open Zuvo: could not run /nonexistent/zuvo: No such file or directory"));

    // Here the command itself fails, so nothing is spawned and its error is logged as it stands,
    // without "cannot open Zuvo".
    listener::Openings lost([]() -> Result<process::Command> { return Error("cannot find Zuvo: gone"); }, clock);
    EXPECT_FALSE(lost.open_app_for_summon());
    EXPECT_TRUE(logged.has("[app_lib::listener::run][WARN] cannot find Zuvo: gone"));
}

TEST(OpenAppForSummon, two_summons_at_the_same_moment_open_once)
{
    ManualClock clock;
    std::atomic<int> runs = 0;
    listener::Openings openings(counting(runs), clock);
    std::vector<std::thread> summons;
    // The clock stands still: whichever thread gets in first records the opening, and the other
    // seven then see a gap of 0 s.
    for (int i = 0; i < 8; ++i)
        summons.emplace_back([&] { openings.open_app_for_summon(); });
    for (auto& t : summons)
        t.join();
    EXPECT_EQ(runs.load(), 1);
}

TEST(OpenAppForSummon, an_opened_application_that_fails_is_logged_with_its_status)
{
    test::LogCapture logged;
    ManualClock clock;
    std::atomic<int> runs = 0;
    listener::Openings openings(counting(runs, "exit 3"), clock);
    EXPECT_TRUE(openings.open_app_for_summon());
    // The reaper thread writes this line after the shell has exited, so it may not be there yet
    // when the opening returns.
    EXPECT_TRUE(test::wait_until([&] { return logged.has("[app_lib::listener][WARN] opening Zuvo failed: exit status: 3"); }, 10s));
    EXPECT_TRUE(logged.has("[app_lib::listener][WARN] opening Zuvo failed: exit status: 3"));
}

TEST(OpenAppForSummon, without_a_thread_to_wait_for_it_the_opened_application_is_reaped_by_the_loop_and_never_ended)
{
    test::LogCapture logged;
    test::TempDir temp("opener");
    const fs::path pid_file = temp.path / "pid";
    ManualClock clock;
    std::atomic<int> runs = 0;
    // The first opening fails at once; the second is an application that keeps running.
    listener::SummonCommand command = [&]() -> Result<process::Command> {
        if (++runs == 1)
            return process::Command("/bin/sh", {"-c", "exit 3"});
        // With sh -c the first argument after the script is $0, here the pid file. The exec keeps
        // the process id, so the number written is also that of the sleep.
        return process::Command("/bin/sh", {"-c", "echo $$ > \"$0\"; exec sleep 60", pid_file.string()});
    };
    // Throws the exception type that a failed thread start throws, which sends each opened child
    // to the leftovers.
    auto no_threads = [](std::function<void()>) { throw std::system_error(EAGAIN, std::generic_category(), "thread"); };
    pid_t app = 0;
    {
        listener::Openings openings(command, clock, no_threads);
        EXPECT_TRUE(openings.open_app_for_summon());
        const std::string failed = "[app_lib::listener][WARN] opening Zuvo failed: exit status: 3";
        // Each poll stands for one pass of the listener's loop; without a reaper thread, only
        // reap_leftovers can notice the exit.
        EXPECT_TRUE(test::wait_until([&] {
            openings.reap_leftovers();
            return logged.has(failed);
        }, 10s));
        clock.advance(15s);
        EXPECT_TRUE(openings.open_app_for_summon());
        // The shell creates the file before it writes to it, so the closing newline is what shows
        // that the pid is complete.
        ASSERT_TRUE(test::wait_until([&] { return read_file(pid_file).value_or("").ends_with("\n"); }, 10s));
        app = std::stoi(*read_file(pid_file));
        // The second application still runs and must be kept without a log line. The count staying
        // at 1 also shows that the first was not reported twice.
        openings.reap_leftovers();
        EXPECT_EQ(logged.matching("opening Zuvo failed").size(), 1u);
    } // the listener ends
    // Gives a wrongly sent signal time to take effect before the check.
    std::this_thread::sleep_for(100ms);
    int status = 0;
    // A 0 means the process is still a child of this one and has not ended. Having its own session
    // does not change its parent.
    EXPECT_EQ(::waitpid(app, &status, WNOHANG), 0) << "the opened application was ended with the listener";
    ::kill(app, SIGKILL);
    // Openings let go of the process, so the test has to end and reap it.
    EXPECT_EQ(::waitpid(app, &status, 0), app);
}

TEST(FindAppBundle, the_folder_three_steps_up_when_it_is_named_like_an_application)
{
    struct Row {
        const char* executable;
        std::optional<const char*> bundle;
    };
    // The names of the two folders in between do not matter, as Other/Dir shows.
    // "/Contents/MacOS/x" ends at the root, "MacOS/x" runs out of parents, and ".." is taken as a
    // plain name and not resolved.
    const Row rows[] = {
        {"/Applications/X.app/Contents/MacOS/x", "/Applications/X.app"},
        {"/opt/tool/bin/x", std::nullopt},
        {"/Applications/A.APP/Contents/MacOS/x", std::nullopt},
        {"/Applications/X.app/Other/Dir/x", "/Applications/X.app"},
        {"/Contents/MacOS/x", std::nullopt},
        {"MacOS/x", std::nullopt},
        {"/a/.app/Contents/MacOS/x", std::nullopt},
        {"/a/../Contents/MacOS/x", std::nullopt},
        {"/a/b.c.app/Contents/MacOS/x", "/a/b.c.app"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.executable);
        auto found = listener::find_app_bundle(row.executable);
        if (row.bundle)
            EXPECT_EQ(found, fs::path(*row.bundle));
        else
            EXPECT_EQ(found, std::nullopt);
    }
}
