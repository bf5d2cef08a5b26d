// Package ownership asked of this machine's own dpkg.
#include "platform/installed_package.h"

#include <chrono>
#include <gtest/gtest.h>

#include "support/fake_programs.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

using namespace zuvo;

TEST(OwningPackage, answers_the_package_of_exactly_that_path)
{
    test::TempDir dir;
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"/usr/bin/dpkg-query", "dpkg"},
        {"/usr/share/doc/libzip4/copyright", "libzip4"}, // "libzip4:amd64": the architecture goes
        {"/usr/bin/dpkg-quer?", std::nullopt},           // a pattern that matches another file
        {"/usr/share/doc", std::nullopt},                // a folder that many packages share
        {(dir / "zuvo").string(), std::nullopt},  // a build folder's program
    };
    for (const auto& [path, owner] : cases)
        EXPECT_EQ(platform::owning_package(path), owner) << path;
}

TEST(OwningPackage, nothing_without_the_package_manager)
{
    test::ScopedEnv path("PATH", "/nonexistent");
    EXPECT_EQ(platform::owning_package("/usr/bin/dpkg-query"), std::nullopt);
}

TEST(OwningPackage, nothing_from_an_answer_without_end)
{
    test::FakePrograms kit;
    kit.add("dpkg-query", R"([{"sh": "yes 'dpkg: /usr/bin/dpkg-query'"}])");
    kit.put_first_in_path();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(platform::owning_package("/usr/bin/dpkg-query"), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "the output's bound ends it, not the time limit";
}
