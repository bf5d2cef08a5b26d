#include "desktop/autostart.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace fs = std::filesystem;
using zuvo::desktop::Autostart;

TEST(Autostart, the_entry_is_written_quoted_and_removed)
{
    char tmpl[] = "/tmp/zuvo-autostart-XXXXXX";
    fs::path config = mkdtemp(tmpl);
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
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
    unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(config);
}
