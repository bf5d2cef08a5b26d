/*
 * Checks how the data folder is chosen from the environment, how it is created, and which
 * permissions it and its contents end up with. Each test points the environment variables at its
 * own values through an EnvGuard, calls the path functions, and compares paths or file modes. The
 * environment belongs to the whole process, so the guard's destructor has to restore it before
 * another test reads it. The tests that touch the disk work below a temporary folder named after
 * the process id and remove it at their end.
 */
#include "common/app_paths.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace zuvo;

namespace {

// Sets environment variables for one test and puts the old values back.
class EnvGuard {
public:
    // Stores the present value before changing it, as a copy, because setenv may invalidate the
    // pointer from getenv. A null `value` unsets the variable.
    void set(const char* name, const char* value)
    {
        const char* old = std::getenv(name);
        m_saved.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~EnvGuard()
    {
        // Undone from the last change to the first, because one name may be set several times. For
        // XDG_DATA_HOME below, the second entry restores "/x/data" and the first then restores the
        // value from before the test.
        for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
            if (it->second)
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
        }
    }

private:
    // One entry for each set() call, in call order; an empty optional means the variable did not
    // exist.
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

} // namespace

TEST(AppPaths, follows_override_then_xdg_then_home)
{
    EnvGuard env;
    // Cleared first, since an override from the surrounding environment would win over the values
    // under test.
    env.set("ZUVO_DATA_DIR", nullptr);
    env.set("XDG_DATA_HOME", "/x/data");
    env.set("HOME", "/home/someone");
    EXPECT_EQ(app_data_dir().value(), "/x/data/com.rudozediziviz.zuvo");
    EXPECT_EQ(app_log_dir().value(), "/x/data/com.rudozediziviz.zuvo/logs");

    env.set("XDG_DATA_HOME", "relative/dir");   // not absolute: ignored, as XDG asks
    EXPECT_EQ(app_data_dir().value(), "/home/someone/.local/share/com.rudozediziviz.zuvo");

    // HOME is still valid here, so this shows that the override comes first and gets no identifier
    // appended.
    env.set("ZUVO_DATA_DIR", "/tmp/zuvo-test-data");
    EXPECT_EQ(app_data_dir().value(), "/tmp/zuvo-test-data");
}

TEST(AppPaths, ensure_creates_parents_or_names_the_failure)
{
    EnvGuard env;
    auto base = std::filesystem::temp_directory_path() / ("zuvo-paths-" + std::to_string(::getpid()));
    // An aborted run with the same process id may have left the folder behind.
    std::filesystem::remove_all(base);
    env.set("ZUVO_DATA_DIR", (base / "a" / "b").c_str());
    auto made = ensure_app_data_dir();
    ASSERT_TRUE(made.ok()) << made.error_text();
    EXPECT_TRUE(std::filesystem::is_directory(base / "a" / "b"));
    EXPECT_TRUE(ensure_app_data_dir().ok()) << "a second call finds it";

    // A file where a folder should be.
    std::filesystem::create_directories(base);
    { std::FILE* f = std::fopen((base / "file").c_str(), "w"); std::fclose(f); }
    // The parent of `sub` is a plain file, so mkdir fails, and the error must name the full
    // requested folder.
    env.set("ZUVO_DATA_DIR", (base / "file" / "sub").c_str());
    auto failed = ensure_app_data_dir();
    ASSERT_FALSE(failed.ok());
    // rfind() with position 0 tests for a prefix; the system's own error text after it is left
    // open.
    EXPECT_EQ(failed.error_text().rfind("cannot create " + (base / "file" / "sub").string() + ": ", 0), 0u) << failed.error_text();
    std::filesystem::remove_all(base);
}

namespace {

// lstat reports on a link itself, not its target. The mask drops the file type and keeps the
// permission and special bits. If lstat fails, the zeroed struct gives 0, which equals none of the
// modes expected below.
mode_t mode_of(const std::filesystem::path& p)
{
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

} // namespace

TEST(AppPaths, the_data_folder_is_made_private_and_an_earlier_open_one_is_closed_with_all_inside)
{
    EnvGuard env;
    auto base = std::filesystem::temp_directory_path() / ("zuvo-private-" + std::to_string(::getpid()));
    std::filesystem::remove_all(base);
    env.set("ZUVO_DATA_DIR", (base / "new" / "data").c_str());
    ASSERT_TRUE(ensure_app_data_dir().ok());
    EXPECT_EQ(mode_of(base / "new"), 0700u) << "a missing parent too";
    EXPECT_EQ(mode_of(base / "new" / "data"), 0700u);

    // As an earlier version left it: everything readable by everyone.
    const auto old = base / "old";
    // These folders start with modes that depend on the umask, so chmod sets the exact ones
    // afterwards.
    std::filesystem::create_directories(old / "logs");
    std::filesystem::create_directories(base / "elsewhere");
    { std::FILE* f = std::fopen((old / "vocabulary.json").c_str(), "w"); std::fclose(f); }
    { std::FILE* f = std::fopen((old / "logs" / "summon-listener.log").c_str(), "w"); std::fclose(f); }
    { std::FILE* f = std::fopen((old / "tool").c_str(), "w"); std::fclose(f); }
    ::chmod(old.c_str(), 0755);
    ::chmod((old / "logs").c_str(), 0775);
    ::chmod((old / "vocabulary.json").c_str(), 0644);
    ::chmod((old / "logs" / "summon-listener.log").c_str(), 0666);
    ::chmod((old / "tool").c_str(), 0755);
    ::chmod((base / "elsewhere").c_str(), 0755);
    // Its target lies outside the data folder and is open at 0755, so a walk that followed links
    // would show up as a changed mode there.
    std::filesystem::create_directory_symlink(base / "elsewhere", old / "link");
    env.set("ZUVO_DATA_DIR", old.c_str());
    ASSERT_TRUE(ensure_app_data_dir().ok());
    EXPECT_EQ(mode_of(old), 0700u);
    EXPECT_EQ(mode_of(old / "logs"), 0700u);
    EXPECT_EQ(mode_of(old / "vocabulary.json"), 0600u);
    EXPECT_EQ(mode_of(old / "logs" / "summon-listener.log"), 0600u);
    // 0755 loses the bits of group and others and becomes 0700, so a program stays executable for
    // its owner.
    EXPECT_EQ(mode_of(old / "tool"), 0700u) << "the owner's bits stay";
    EXPECT_EQ(mode_of(base / "elsewhere"), 0755u) << "a link inside is not followed";

    // A data folder that is itself a link to the real one (on another disk, say) is followed.
    ::chmod((base / "elsewhere").c_str(), 0755);
    std::filesystem::create_directory_symlink(base / "elsewhere", base / "linked");
    env.set("ZUVO_DATA_DIR", (base / "linked").c_str());
    ASSERT_TRUE(ensure_app_data_dir().ok());
    // The mode is read from the target, which shows that the change went through the link.
    EXPECT_EQ(mode_of(base / "elsewhere"), 0700u);
    std::filesystem::remove_all(base);
}
