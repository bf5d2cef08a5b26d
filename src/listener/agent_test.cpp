#include "listener/agent.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/log.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace zuvo;

TEST(ListenerHandOver, nothing_starts_without_an_entry_and_home_unset_is_one_warning)
{
    test::TempDir root("agent");
    test::LogCapture logs;
    {
        test::ScopedEnv data("ZUVO_DATA_DIR", (root / "data").string());
        {
            test::ScopedEnv config("XDG_CONFIG_HOME", (root / "config").string());
            EXPECT_EQ(*listener::agent_entry_path(), root / "config" / "autostart" / "com.rudozediziviz.zuvo.summon-listener.desktop");
            listener::hand_summon_to_listener(); // no entry installed: nothing, silently
            EXPECT_FALSE(fs::exists(root / "data")) << "the hand-over never creates the data folder";
            EXPECT_TRUE(logs.lines().empty());
        }
        test::ScopedEnv no_config("XDG_CONFIG_HOME", std::nullopt);
        test::ScopedEnv no_home("HOME", std::nullopt);
        listener::hand_summon_to_listener();
    }
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[app_lib::listener::agent][WARN] summon listener could not be started: HOME is not set"), std::string::npos)
        << lines[0];
}
