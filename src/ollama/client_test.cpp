// The model server client's pure parts: tag normalising, answer readers, status texts, program search.
#include "ollama/client.h"

#include <fstream>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "ollama/commands.h"
#include "support/scoped_env.h"

using namespace zuvo;
using namespace zuvo::ollama;
namespace fs = std::filesystem;

TEST(OllamaClient, normalize_tag)
{
    // The blank row holds a no-break space and an em space, which a trim of ASCII blanks alone
    // would keep. In the last row the accented capital stays while the ASCII letters after it are
    // lowered; its own colon keeps ":latest" away.
    const std::pair<const char*, const char*> cases[] = {
        {"  Qwen3:8B \t", "qwen3:8b"},
        {"granite4", "granite4:latest"},
        {"qwen3:8b", "qwen3:8b"},
        {"", ":latest"},
        {" \u00a0\u2003 ", ":latest"},
        {"\u00c9COLE:X", "\u00c9cole:x"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(normalize_tag(in), out) << in;
}

namespace {

// One level deeper than any reader accepts: `head` opens an object, and 64 arrays nest in it.
std::string too_deep(const std::string& head, const std::string& tail)
{
    return head + std::string(k_max_json_depth, '[') + std::string(k_max_json_depth, ']') + tail;
}

} // namespace

TEST(OllamaClient, tags_reader)
{
    struct Case { std::string body; std::string expected; };
    // Rows that succeed expect the list written back as JSON, which also pins the server's order
    // and the size 0 for a model without one. The rows with repeats inside "details" and "other"
    // show that only fields the reader uses are checked for duplicates.
    const Case cases[] = {
        {"{}", "[]"},
        {R"({"models":[]})", "[]"},
        {R"({"models":[{"name":"qwen3:8b","size":5225387677,"digest":"x","details":{"name":1,"name":2}},{"name":"granite4"}]})",
            R"([{"name":"qwen3:8b","size":5225387677},{"name":"granite4","size":0}])"},
        {R"({"other":[{"name":1,"name":2}],"x":1,"x":2,"models":[{"name":"a"}]})", R"([{"name":"a","size":0}])"},
        {R"({"models":[{"size":1}]})", "unexpected answer from Ollama: missing field `name` at models[0]"},
        {R"({"models":[{"name":"a","name":"b"}]})", "unexpected answer from Ollama: duplicate field `name`"},
        {R"({"models":[{"name":"a","size":1,"size":2}]})", "unexpected answer from Ollama: duplicate field `size`"},
        {R"({"models":[],"models":[]})", "unexpected answer from Ollama: duplicate field `models`"},
        {R"({"models":[{"name":"a","size":-1}]})", "unexpected answer from Ollama: invalid type: integer `-1`, expected u64 at models[0].size"},
        {R"({"models":{}})", "unexpected answer from Ollama: invalid type: a map, expected a sequence at models"},
        {R"([])", "unexpected answer from Ollama: invalid type: a sequence, expected struct Tags at the top level"},
        // Found by fuzzing: a deep answer overflowed the stack when the reader copied its members.
        {too_deep(R"({"models":[],"x":)", R"(,"y":1})"), "unexpected answer from Ollama: nested deeper than 64 levels"},
    };
    for (const auto& c : cases) {
        auto tags = parse_tags(c.body);
        // Both outcomes become one string, so a body that parses when it should fail shows its
        // list against the expected error. dump() writes no spaces, hence the compact expected
        // texts.
        EXPECT_EQ(tags.ok() ? local_models_to_json(tags->models).dump() : tags.error_text(), c.expected) << c.body;
    }
    // For malformed text only the prefix and the position are pinned, not the parser's own
    // wording. The empty body must fail too, unlike "{}", which is an empty list.
    for (const char* body : {"not json", R"({"models":[]} trailing)", ""}) {
        auto tags = parse_tags(body);
        ASSERT_FALSE(tags.ok()) << body;
        // rfind with position 0 can match only at the start, so this tests for a prefix.
        EXPECT_EQ(tags.error_text().rfind("unexpected answer from Ollama: ", 0), 0u);
        EXPECT_NE(tags.error_text().find("line 1, column"), std::string::npos) << tags.error_text();
    }
}

TEST(OllamaClient, version_reader)
{
    struct Case { std::string body; std::string expected; };
    // Valid JSON without a string version gets the short message with no prefix; only a body that
    // fails to parse gets the "unexpected answer" one. The deep row has a usable "version" as
    // well, yet the depth error wins.
    const Case cases[] = {
        {R"({"version":"0.12.0"})", "0.12.0"},
        {R"({"version":""})", ""},
        {R"({"version":5})", "the answer has no version"},
        {"null", "the answer has no version"},
        {"[]", "the answer has no version"},
        {R"({"v":"1"})", "the answer has no version"},
        {R"({"version":{"x":1}})", "the answer has no version"},
        {too_deep(R"({"x":)", R"(,"version":"1"})"), "unexpected answer from Ollama: nested deeper than 64 levels"},
    };
    for (const auto& c : cases) {
        auto v = parse_version(c.body);
        EXPECT_EQ(v.ok() ? *v : v.error_text(), c.expected) << c.body;
    }
    // Text after a complete object spoils the whole answer, so the version in front of it is not
    // returned.
    auto bad = parse_version(R"({"version":"1"} x)");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error_text().rfind("unexpected answer from Ollama: ", 0), 0u);
}

TEST(OllamaClient, status_reason_phrases_and_base_address)
{
    EXPECT_EQ(status_with_reason(404), "404 Not Found");
    EXPECT_EQ(status_with_reason(500), "500 Internal Server Error");
    // A code without a known phrase still gives a readable text.
    EXPECT_EQ(status_with_reason(599), "599 <unknown status code>");
    auto client = new_ollama_client("http://127.0.0.1:11434///");
    ASSERT_TRUE(client.ok());
    EXPECT_EQ(client->base, "http://127.0.0.1:11434");
    // The two clients differ in their overall limit: five seconds for short requests, none for
    // streaming.
    EXPECT_EQ(client->quick.overall(), std::chrono::milliseconds(5000));
    EXPECT_EQ(client->streaming.overall(), std::nullopt);
}

TEST(OllamaCommands, install_locations_and_program)
{
    // Ends each path with ";" so that one comparison checks the number of paths and their order.
    auto names = [](const std::vector<fs::path>& paths) {
        std::string out;
        for (const auto& p : paths)
            out += p.string() + ";";
        return out;
    };
    EXPECT_EQ(names(ollama_candidates("/home/u", "/win/u")), "/home/u/.local/bin/ollama;/usr/local/bin/ollama;/usr/bin/ollama;");
    // The trailing slash of the home is not doubled, because joining paths adds a separator only
    // where one is lacking.
    EXPECT_EQ(names(ollama_candidates("/home/u/", nullptr)), "/home/u/.local/bin/ollama;/usr/local/bin/ollama;/usr/bin/ollama;");
    EXPECT_EQ(names(ollama_candidates(nullptr, "/win/u")), "/win/u/.local/bin/ollama;/usr/local/bin/ollama;/usr/bin/ollama;");
    EXPECT_EQ(names(ollama_candidates(nullptr, nullptr)), "/usr/local/bin/ollama;/usr/bin/ollama;");
    // An empty HOME is still set, so it is chosen and then refused; USERPROFILE is not tried in
    // its place.
    EXPECT_EQ(names(ollama_candidates("", "/win/u")), "/usr/local/bin/ollama;/usr/bin/ollama;");
    EXPECT_EQ(names(ollama_candidates("relative", nullptr)), "/usr/local/bin/ollama;/usr/bin/ollama;");

    EXPECT_EQ(server_program("/opt/Ollama.app"), fs::path("/opt/Ollama.app/Contents/Resources/ollama"));
    // The extension is compared with case, so this path is returned as it came.
    EXPECT_EQ(server_program("/opt/Ollama.APP"), fs::path("/opt/Ollama.APP"));
    // Here the dot is the first character, which makes ".app" a bare name and not an extension.
    EXPECT_EQ(server_program("/opt/.app"), fs::path("/opt/.app"));
    EXPECT_EQ(server_program("/usr/bin/ollama"), fs::path("/usr/bin/ollama"));

    EXPECT_EQ(ollama_host_value("http://127.0.0.1:11434"), "127.0.0.1:11434");
    EXPECT_EQ(ollama_host_value("http://http://https://h:1"), "h:1");
    EXPECT_EQ(ollama_host_value("https://http://h:1"), "http://h:1");
}

TEST(OllamaCommands, without_a_usable_home_in_the_environment_the_password_databases_is_used)
{
    const passwd* user = ::getpwuid(::getuid());
    ASSERT_NE(user, nullptr);
    // getpwuid may reuse its storage on the next call, so the folder is copied into a path before
    // server_home can make its own lookup.
    const fs::path own = user->pw_dir;
    struct Case {
        std::optional<std::string> home, userprofile;
        fs::path expected;
    };
    // The last row has a relative HOME and no USERPROFILE: it is refused and the password database
    // decides, as when both are unset.
    const Case cases[] = {
        {"/home/u", "/win/u", "/home/u"},
        {std::nullopt, "/win/u", "/win/u"},
        {std::nullopt, std::nullopt, own},
        {"relative", std::nullopt, own},
    };
    for (const auto& c : cases) {
        test::ScopedEnv home("HOME", c.home);
        test::ScopedEnv userprofile("USERPROFILE", c.userprofile);
        SCOPED_TRACE(c.home.value_or("(HOME unset)"));
        EXPECT_EQ(server_home(), c.expected);
        // The server installed there is the one found.
        EXPECT_EQ(ollama_candidates().front(), c.expected / ".local/bin/ollama");
    }
}

TEST(OllamaCommands, find_ollama_follows_links)
{
    // The process id keeps test runs going on at the same time out of each other's folder.
    auto dir = fs::temp_directory_path() / ("zuvo-find-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // The target is not created, so the link itself exists but following it fails.
    fs::create_symlink(dir / "missing", dir / "dangling");
    { std::ofstream(dir / "real") << ""; }
    fs::create_symlink(dir / "real", dir / "link");
    // The first two candidates are passed over, and the answer is the link's own path, not the
    // file it points to.
    EXPECT_EQ(find_ollama({dir / "dangling", dir / "nope", dir / "link", dir / "real"}), dir / "link");
    EXPECT_EQ(find_ollama({dir / "dangling"}), std::nullopt);
    EXPECT_EQ(find_ollama({dir}), dir); // the kind of entry is not looked at
    fs::remove_all(dir);
}
