/*
 * Runs real threads through start_named and looks at what they leave behind: a name, a flag or log
 * lines. Each test joins its thread before checking, by scope end or by join(), so the results
 * need no further synchronisation.
 */
#include "common/thread.h"

#include <atomic>
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdexcept>

#include "support/log_capture.h"

using namespace zuvo;

TEST(StartNamed, names_the_thread_cut_to_fifteen_characters)
{
    std::string seen;
    {
        auto thread = start_named("zuvo-a-very-long-name", [&](std::stop_token) {
            char name[32] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            seen = name;
        });
    }
    // The first 15 characters of the name; `seen` is complete because the scope above joined the
    // thread.
    EXPECT_EQ(seen, "zuvo-a-very-lon");
}

TEST(StartNamed, dropping_the_thread_stops_and_joins_it)
{
    std::atomic<bool> ended = false;
    {
        auto thread = start_named("zuvo-test", [&](std::stop_token stop) {
            // Without the stop request made by the jthread's destructor this loop would never end
            // and the join would hang.
            while (!stop.stop_requested())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ended = true;
        });
    }
    EXPECT_TRUE(ended);
}

TEST(StartNamed, an_exception_is_logged_and_ends_only_the_thread)
{
    test::LogCapture logs;
    // Joining at once fixes the order of the two log lines.
    start_named("zuvo-throws", [](std::stop_token) { throw std::runtime_error("boom"); }, {"app_lib::test", "the test run"}).join();
    // An int is no std::exception, so this takes the catch-all; with no ThreadLog given, the
    // thread's name stands in.
    start_named("zuvo-throws", [](std::stop_token) { throw 7; }).join();
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("[app_lib::test][ERROR] the test run failed: boom"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("[ERROR] zuvo-throws failed"), std::string::npos) << lines[1];
}
