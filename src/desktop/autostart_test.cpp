#include "desktop/autostart.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <glib.h>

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

namespace {

// The entry read back as a desktop reads it: the key file's escapes, then the Exec quoting and "%%".
struct ReadEntry {
    std::string name;
    std::vector<std::string> argv;
};

ReadEntry read_back(const std::string& text)
{
    g_autoptr(GKeyFile) file = g_key_file_new();
    EXPECT_TRUE(g_key_file_load_from_data(file, text.data(), text.size(), G_KEY_FILE_NONE, nullptr)) << text;
    g_autofree char* name = g_key_file_get_string(file, "Desktop Entry", "Name", nullptr);
    g_autofree char* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
    ReadEntry out {name ? name : "", {}};
    int argc = 0;
    g_auto(GStrv) argv = nullptr;
    EXPECT_TRUE(exec && g_shell_parse_argv(exec, &argc, &argv, nullptr)) << text;
    for (int i = 0; i < argc; ++i) {
        std::string arg = argv[i];
        for (auto at = arg.find("%%"); at != std::string::npos; at = arg.find("%%", at + 1))
            arg.erase(at, 1);
        out.argv.push_back(arg);
    }
    return out;
}

} // namespace

TEST(Autostart, the_entry_reads_back_as_the_same_name_and_arguments)
{
    struct Case {
        std::string name;
        std::string executable;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"Zuvo", "/usr/bin/zuvo", {}},
        {"Zuvo", "/opt/My Apps/zuvo$1", {"--summon", "50%", ""}},
        {"Zuvo", "/a\"b`c\\d", {"x y", "tab\there", "line\nend", "'q'"}},
        // Found by fuzzing: a key file drops the white space that begins a value.
        {" App", "/opt/My Apps/zuvo\\$1", {"/-summon", "50%"}},
        {"", "\f", {"", "", "", "", "", "ostTzrminalart"}},
        {"Car\rriage", "\v/zuvo", {"\r", "a\vb"}},
    };
    for (const auto& c : cases) {
        Autostart autostart(c.name, c.executable, c.args);
        auto read = read_back(autostart.entry_text());
        std::vector<std::string> expected {c.executable};
        expected.insert(expected.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(read.name, c.name);
        EXPECT_EQ(read.argv, expected) << autostart.entry_text();
    }
}
