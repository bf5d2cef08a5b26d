/*
 * Checks the endpoints seam at two levels. The parser is fed JSON text directly, with a temporary
 * folder as base, once with every member present, once with an empty map and then with a table of
 * faulty inputs. The file lookup is driven through the process environment alone, and
 * load_test_endpoints is not called, so the stored endpoints stay untouched.
 */
#include "common/test_endpoints.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

using namespace zuvo;
namespace fs = std::filesystem;

TEST(TestEndpoints, every_member_is_read_with_paths_taken_from_the_files_folder)
{
    test::TempDir dir("seam");
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the parser reads it.
    std::ofstream(dir.path / "models.json") << R"({"version":1})";
    auto seam = parse_test_endpoints(R"({
        "catalogue": "models.json",
        "model_server_archive": {"url": "https://dl.test/server.tar.zst", "sha256": "ab"},
        "release_api_base": "https://api.test",
        "release_site": "https://site.test",
        "ca_file": "/abs/ca.pem",
        "connect_to": ["dl.test:443:127.0.0.1:4443", "api.test:443:127.0.0.1:4444"]
    })", dir.path);
    ASSERT_TRUE(seam.ok()) << seam.error_text();
    EXPECT_EQ(seam->catalogue, dir.path / "models.json");
    EXPECT_EQ(seam->catalogue_text, R"({"version":1})");
    ASSERT_TRUE(seam->model_server_archive);
    EXPECT_EQ(seam->model_server_archive->url, "https://dl.test/server.tar.zst");
    EXPECT_EQ(seam->model_server_archive->sha256, "ab");
    EXPECT_EQ(seam->release_api_base, "https://api.test");
    EXPECT_EQ(seam->release_site, "https://site.test");
    EXPECT_EQ(seam->ca_file, "/abs/ca.pem");
    EXPECT_EQ(seam->connect_to, (std::vector<std::string> {"dl.test:443:127.0.0.1:4443", "api.test:443:127.0.0.1:4444"}));

    // An empty map is valid, since each member is optional.
    auto empty = parse_test_endpoints("{}");
    ASSERT_TRUE(empty.ok());
    EXPECT_FALSE(empty->catalogue || empty->model_server_archive || empty->release_api_base || empty->ca_file);
    EXPECT_TRUE(empty->connect_to.empty());
}

TEST(TestEndpoints, a_faulty_file_is_refused_with_what_is_wrong)
{
    // The folder stays empty, which is what makes "missing.json" unreadable below.
    test::TempDir dir("seam");
    const std::pair<const char*, const char*> cases[] = {
        {R"([])", "invalid type: a sequence, expected a map"},
        {R"({"catalog": "x"})", "unknown member `catalog`"},
        {R"({"ca_file": 5})", "`ca_file`: invalid type: integer `5`, expected a string"},
        {R"({"connect_to": "a:1:b:2"})", "`connect_to`: invalid type: string \"a:1:b:2\", expected a sequence of strings"},
        {R"({"model_server_archive": {"url": "u"}})", "`model_server_archive`: expected a map with exactly `url` and `sha256`"},
        {R"({"catalogue": "missing.json"})", "`catalogue`: cannot read "},
        {R"({"ca_file": "a", "ca_file": "b"})", "duplicate member \"ca_file\""},
    };
    for (auto [text, want] : cases) {
        auto seam = parse_test_endpoints(text, dir.path);
        ASSERT_FALSE(seam.ok()) << text;
        // rfind with position 0 can match only at the start, so this is a prefix test. The rest
        // may vary, like the path that follows "cannot read ".
        EXPECT_EQ(seam.error_text().rfind(want, 0), 0u) << text << " gave " << seam.error_text();
    }
}

// The named file need not exist, because the function only builds a path. The variables belong to
// the whole process, so both are unset at the end to keep them from later tests.
TEST(TestEndpoints, the_file_is_named_only_under_automation)
{
    ::setenv("ZUVO_TEST_ENDPOINTS", "/tmp/seam.json", 1);
    ::unsetenv("ZUVO_AUTOMATION");
    EXPECT_FALSE(test_endpoints_file());
    ::setenv("ZUVO_AUTOMATION", "yes", 1);
    EXPECT_FALSE(test_endpoints_file());
    ::setenv("ZUVO_AUTOMATION", "1", 1);
    EXPECT_EQ(test_endpoints_file(), fs::path("/tmp/seam.json"));
    ::unsetenv("ZUVO_TEST_ENDPOINTS");
    EXPECT_FALSE(test_endpoints_file());
    ::unsetenv("ZUVO_AUTOMATION");
}
