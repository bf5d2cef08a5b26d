#include "desktop/autostart.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using zuvo::desktop::Autostart;

TEST(Autostart, the_entry_is_written_quoted_and_removed)
{
    zuvo::test::TempDir config("autostart");
    zuvo::test::ScopedEnv config_home("XDG_CONFIG_HOME", config.path.string());
    Autostart autostart("Zuvo", "/opt/My Apps/zuvo$1", {"--summon", "50%"});
    EXPECT_EQ(autostart.exec_line(), R"("/opt/My Apps/zuvo\\$1" --summon "50%%")");
    EXPECT_FALSE(*autostart.is_enabled());
    ASSERT_TRUE(autostart.enable().ok());
    EXPECT_TRUE(*autostart.is_enabled());
    std::ifstream in(config / "autostart" / "Zuvo.desktop");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos);
    EXPECT_NE(text.find("\nExec=\"/opt/My Apps/zuvo\\\\$1\" --summon \"50%%\"\n"), std::string::npos) << text;
    ASSERT_TRUE(autostart.disable().ok());
    ASSERT_TRUE(autostart.disable().ok()); // already gone: fine
    EXPECT_FALSE(*autostart.is_enabled());
}
