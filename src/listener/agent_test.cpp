/*
 * Checks that the autostart entry's path follows XDG_CONFIG_HOME when that is set, and the
 * password database's home folder when neither it nor HOME is, and that a hand-over without an
 * entry leaves no trace.
 */
#include "listener/agent.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <filesystem>
#include <string>
#include <vector>

#include "common/log.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace zuvo;

TEST(ListenerHandOver, nothing_starts_without_an_entry_and_without_home_the_password_database_names_it)
{
    test::TempDir root("agent");
    test::LogCapture logs;
    {
        // Nothing in the test makes this folder, so finding it later would mean that the hand-over
        // did.
        test::ScopedEnv data("ZUVO_DATA_DIR", (root / "data").string());
        {
            test::ScopedEnv config("XDG_CONFIG_HOME", (root / "config").string());
            EXPECT_EQ(*listener::agent_entry_path(), root / "config" / "autostart" / "com.rudozediziviz.zuvo.summon-listener.desktop");
            listener::hand_summon_to_listener(); // no entry installed: nothing, silently
            EXPECT_FALSE(fs::exists(root / "data")) << "the hand-over never creates the data folder";
            EXPECT_TRUE(logs.lines().empty());
        }
        // A start without HOME (a service, some desktop starts) finds the same folders as one with it.
        test::ScopedEnv no_config("XDG_CONFIG_HOME", std::nullopt);
        test::ScopedEnv no_home("HOME", std::nullopt);
        // getpwuid does not look at HOME, so the expected path does not depend on the variable
        // just removed.
        const fs::path passwd_home = ::getpwuid(::getuid())->pw_dir;
        EXPECT_EQ(*listener::agent_entry_path(), passwd_home / ".config/autostart/com.rudozediziviz.zuvo.summon-listener.desktop");
    }
    EXPECT_TRUE(logs.lines().empty());
}
