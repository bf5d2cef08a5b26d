/*
 * Checks the line format, the restart of a full file sink and logging during process exit. The
 * sinks are global to the process, so the tests that use files first switch stdout off and then
 * add a sink of their own, which stays registered after the test. The exit test runs its body in a
 * child process, because that body ends the process.
 */
#include "common/log.h"

#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono;

TEST(Log, line_has_utc_stamp_target_and_level)
{
    auto when = sys_days(year(2026) / 3 / 4) + hours(5) + minutes(6) + seconds(7);
    EXPECT_EQ(zuvo::log::format_line(when, "app_lib::settings", zuvo::log::Level::Warn, "settings loaded"),
        "[2026-03-04][05:06:07][app_lib::settings][WARN] settings loaded");
}

TEST(Log, file_sink_starts_again_at_its_limit)
{
    auto path = std::filesystem::temp_directory_path() / "zuvo-log-test.log";
    std::filesystem::remove(path);
    zuvo::log::set_stdout_enabled(false);
    zuvo::log::add_file_sink(path, 200);
    for (int i = 0; i < 10; ++i)
        zuvo::log::info("t", "line {}", i);
    auto size = std::filesystem::file_size(path);
    EXPECT_LE(size, 200u);
    std::ifstream in(path);
    std::string first;
    std::getline(in, first);
    EXPECT_NE(first.find("line "), std::string::npos);
    EXPECT_EQ(first.find("line 0"), std::string::npos) << "the early lines went with the restart";
    std::filesystem::remove(path);
}

TEST(LogDeathTest, a_thread_may_log_while_the_process_exits)
{
    // Detached threads (the key hook, the listener's reaper) log until the very end of the process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto path = std::filesystem::temp_directory_path() / ("zuvo-log-exit-" + std::to_string(::getpid()) + ".log");
    // The thread never stops, so it is still logging while exit() runs the static destructors; a
    // crash there would change the exit code.
    EXPECT_EXIT(
        {
            ::alarm(20); // an exit that hangs fails too
            zuvo::log::set_stdout_enabled(false);
            zuvo::log::add_file_sink(path, 1 << 20);
            std::thread([] {
                for (;;)
                    zuvo::log::info("t", "still here");
            }).detach();
            std::this_thread::sleep_for(milliseconds(20));
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
    std::filesystem::remove(path);
}
