/*
 * Runs Autostart against a throwaway configuration directory and checks the desktop entry both as
 * raw text and as GLib reads it back. The tests that touch the disk first point XDG_CONFIG_HOME at
 * a TempDir, so the entry is expected at autostart/Zuvo.desktop below it. The round-trip test
 * needs no directory, because it works on entry_text() alone and has read_back undo the escaping
 * layer by layer. The refresh test compares the file's bytes before and after each call.
 */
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
    // Two layers of escaping meet here: the Exec quoting turns "$" into "\$", then the key file's
    // own escape doubles that backslash. "%" is doubled because a single one starts a field code
    // in Exec, and "--summon" needs no quotes.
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
    std::string try_exec;
};

ReadEntry read_back(const std::string& text)
{
    g_autoptr(GKeyFile) file = g_key_file_new();
    // EXPECT rather than ASSERT, which can only be used in a function returning void. After a
    // failed load the lookups below give null, which the code turns into an empty name or
    // "(none)".
    EXPECT_TRUE(g_key_file_load_from_data(file, text.data(), text.size(), G_KEY_FILE_NONE, nullptr)) << text;
    g_autofree char* name = g_key_file_get_string(file, "Desktop Entry", "Name", nullptr);
    g_autofree char* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
    g_autofree char* try_exec = g_key_file_get_string(file, "Desktop Entry", "TryExec", nullptr);
    ReadEntry out {name ? name : "", {}, try_exec ? try_exec : "(none)"};
    int argc = 0;
    g_auto(GStrv) argv = nullptr;
    // The null check comes first because GLib's parser must not be given a null line. If parsing
    // fails, argc stays 0 and the loop below adds nothing.
    EXPECT_TRUE(exec && g_shell_parse_argv(exec, &argc, &argv, nullptr)) << text;
    for (int i = 0; i < argc; ++i) {
        std::string arg = argv[i];
        // The search resumes one past the "%" that was kept, so "%%%%" becomes "%%". Starting
        // again at the same place would pair the kept sign with the next one and leave a single
        // "%".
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
        // The desktop skips the entry once the program is gone; a relative path would be looked up in PATH.
        EXPECT_EQ(read.try_exec, c.executable.starts_with("/") ? c.executable : "(none)");
    }
}

TEST(Autostart, an_entry_an_older_version_wrote_is_rewritten_and_any_other_stays)
{
    zuvo::test::TempDir config("autostart-refresh");
    zuvo::test::ScopedEnv config_home("XDG_CONFIG_HOME", config.path.string());
    Autostart autostart("Zuvo", "/opt/My Apps/zuvo", {"--summon-listener"});
    const fs::path entry = config / "autostart" / "Zuvo.desktop";
    const std::string older = "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Zuvo\nExec=\"/opt/My Apps/zuvo\" "
                              "--summon-listener\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
    // Opens the file anew on each call, so it gives what is on disk at that moment.
    auto read = [&] {
        std::ifstream in(entry);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    };
    ASSERT_EQ(autostart.refresh().value(), false) << "none";
    EXPECT_FALSE(fs::exists(entry)) << "not created";

    config.write("autostart/Zuvo.desktop", older);
    ASSERT_EQ(autostart.refresh().value(), true);
    EXPECT_EQ(read(), autostart.entry_text());
    EXPECT_EQ(autostart.refresh().value(), false) << "current already";

    std::string disabled = older;
    // Both texts replaced here and below are 12 characters long, which is the count passed to
    // replace.
    disabled.replace(disabled.find("enabled=true"), 12, "enabled=false");
    std::string elsewhere = older;
    elsewhere.replace(elsewhere.find("/opt/My Apps"), 12, "/usr/bin");
    // One entry was switched off and the other starts a different program. Neither may be touched,
    // so refresh must report false and leave the bytes as they were.
    for (const std::string& other : {disabled, elsewhere}) {
        config.write("autostart/Zuvo.desktop", other);
        EXPECT_EQ(autostart.refresh().value(), false);
        EXPECT_EQ(read(), other);
    }
}
