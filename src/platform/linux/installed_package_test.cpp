// Package ownership asked of this machine's own dpkg.
#include "platform/installed_package.h"

#include <chrono>
#include <gtest/gtest.h>

#include "support/fake_programs.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

using namespace zuvo;

TEST(OwningPackage, answers_the_package_of_exactly_that_path)
{
    test::TempDir dir;
    // For the pattern, dpkg-query answers with /usr/bin/dpkg-query, which does not end in the path
    // asked for, so the line is skipped. The shared folder's line does match, but its second,
    // different package name ends the search with nothing.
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
    // With no such folder the program is not found, which owning_package takes as having no
    // package manager.
    test::ScopedEnv path("PATH", "/nonexistent");
    EXPECT_EQ(platform::owning_package("/usr/bin/dpkg-query"), std::nullopt);
}

TEST(OwningPackage, nothing_from_an_answer_without_end)
{
    test::FakePrograms kit;
    // Each line is a valid answer for this path, so parsing the output cut at its bound would
    // wrongly give "dpkg".
    kit.add("dpkg-query", R"([{"sh": "yes 'dpkg: /usr/bin/dpkg-query'"}])");
    kit.put_first_in_path();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(platform::owning_package("/usr/bin/dpkg-query"), std::nullopt);
    // The default time limit is ten seconds, so ending within five rules it out as the cause.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "the output's bound ends it, not the time limit";
}

TEST(OwningPackage, a_failed_query_is_logged_where_it_becomes_no_package)
{
    using namespace std::chrono_literals;
    struct Case {
        const char* what;
        const char* rules;
        const char* warning; // nullptr: the answer is an ordinary "no package", with no line
    };
    const Case cases[] = {
        {"output past the bound", R"([{"sh": "exec /usr/bin/yes 'dpkg: /usr/bin/dpkg-query'"}])", "dpkg-query wrote more than"},
        {"past the time limit", R"([{"stay": true}])", "dpkg-query did not finish within 1.5 seconds"},
        {"a fatal error", R"([{"stderr": "dpkg-query: error: cannot access archive\n", "exit": 2}])",
            "dpkg-query failed (exit status: 2): dpkg-query: error: cannot access archive"},
        {"killed", R"([{"signal": "SIGKILL"}])", "dpkg-query failed (signal: 9 (SIGKILL))"},
        {"no package has the path", R"([{"stderr": "dpkg-query: no path found matching pattern\n", "exit": 1}])", nullptr},
        {"no package manager", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::FakePrograms kit;
        if (c.rules)
            kit.add("dpkg-query", c.rules);
        // PATH holds the kit's folder alone, so the real dpkg-query cannot step in when a case has
        // no rules. That is also why the first case calls yes by its full path.
        test::ScopedEnv path("PATH", kit.bin().string());
        test::LogCapture logs;
        EXPECT_EQ(platform::owning_package("/usr/bin/dpkg-query", 1500ms), std::nullopt);
        auto lines = logs.matching("taken as installed by no package");
        if (!c.warning) {
            // The message is evaluated only when the check fails, and then there is a first line
            // to print.
            EXPECT_TRUE(lines.empty()) << lines.front();
            continue;
        }
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("[WARN]"), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find(c.warning), std::string::npos) << lines[0];
    }
}
