// The models folder and the installed-model test: a marker file is all that counts.
#include "models/models_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "support/temp_dir.h"

namespace fs = std::filesystem;
using zuvo::models::installed_model_dir;

using zuvo::test::TempDir;

// The tests build small folder trees in temp folders and check which of them count as installed,
// covering a marker that is a file, a folder, a link or a broken link. The data folder test goes
// through an environment variable instead, which it sets and removes itself.
TEST(ModelsDir, is_models_inside_the_data_folder_and_creates_nothing)
{
    TempDir data;
    setenv("ZUVO_DATA_DIR", data.path.c_str(), 1);
    auto models = zuvo::models::models_dir();
    // Removed before the first check, because a failing ASSERT would return early and leave the
    // variable set for later tests.
    unsetenv("ZUVO_DATA_DIR");
    ASSERT_TRUE(models.ok()) << models.error_text();
    EXPECT_EQ(*models, data.path / "models");
    EXPECT_FALSE(fs::exists(*models));
}

TEST(InstalledModelDir, only_the_marker_counts_and_links_are_followed)
{
    TempDir models;
    auto make = [&](const char* id) { fs::create_directories(models.path / id); return models.path / id; };

    make("no-marker");
    // The temporary stream creates an empty file and closes it at once; the content of a marker
    // does not matter.
    std::ofstream(make("plain") / ".complete");
    fs::create_directories(make("folder-marker") / ".complete");
    std::ofstream(models.path / "target");
    fs::create_symlink(models.path / "target", make("link-marker") / ".complete");
    // The link exists but its target does not, so a stat that follows it fails.
    fs::create_symlink(models.path / "missing", make("dangling") / ".complete");

    EXPECT_FALSE(installed_model_dir(models.path, "no-marker"));
    EXPECT_FALSE(installed_model_dir(models.path, "absent"));
    EXPECT_FALSE(installed_model_dir(models.path, "dangling"));
    EXPECT_EQ(installed_model_dir(models.path, "plain"), models.path / "plain");
    EXPECT_EQ(installed_model_dir(models.path, "folder-marker"), models.path / "folder-marker");
    EXPECT_EQ(installed_model_dir(models.path, "link-marker"), models.path / "link-marker");
}

TEST(FirstInstalledModelDir, the_first_installed_in_preference_order)
{
    TempDir models;
    auto install = [&](const char* id) {
        fs::create_directories(models.path / id);
        std::ofstream(models.path / id / ".complete");
    };
    install("second");
    install("third");
    fs::create_directories(models.path / "first");  // no marker: not installed
    const char* const ids[] = {"first", "second", "third"};
    const char* const none[] = {"first", "absent"};
    EXPECT_EQ(zuvo::models::first_installed_model_dir(models.path, ids), models.path / "second");
    // last(1) leaves only "third" in the span, so "second" is not considered although it is
    // installed.
    EXPECT_EQ(zuvo::models::first_installed_model_dir(models.path, std::span(ids).last(1)), models.path / "third");
    EXPECT_FALSE(zuvo::models::first_installed_model_dir(models.path, none));
}
