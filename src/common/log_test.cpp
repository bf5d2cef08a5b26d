#include "common/log.h"

#include <chrono>
#include <fstream>
#include <gtest/gtest.h>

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
