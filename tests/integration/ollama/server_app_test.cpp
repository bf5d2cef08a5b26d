// The macOS form of the server installer against stand-in ditto and codesign programs first in PATH.
#include <fstream>
#include <gtest/gtest.h>

#include "fake_server.h"
#include "ollama/server_app.h"
#include "support/fake_programs.h"

using namespace zuvo;
using namespace zuvo::ollama;
using namespace zuvo::test;

namespace {

// Checks the macOS install steps one by one: reading the signing team from codesign's output,
// checking a bundle's signature, running a tool, unpacking the zip and copying the bundle into
// place. The tests give fake programs JSON rules chosen by a `match` text, put them first in PATH
// and then call the real functions, which start the fakes in place of the system tools. Results
// are compared as text, "ok" or the error, and the arguments the fakes recorded show which
// commands ran and in what order. A fake must be in PATH before the call it serves.
template<typename T>
std::string text_of(const Result<T>& r) { return r.ok() ? "ok" : r.error_text(); }

const std::string k_team = "ABCDE12345";

} // namespace

// An empty value ("") must stay distinct from a missing key (nullopt), which is why optionals are
// compared. The key counts only in this exact case and with its "=", the first such line wins, and
// spaces or a carriage return around the line or the value are dropped.
TEST(ServerApp, team_identifier_is_the_first_line_trimmed)
{
    struct Case {
        std::string output;
        std::optional<std::string> team;
    };
    const std::vector<Case> cases = {
        {"Executable=/x\nTeamIdentifier=ABCDE12345\n", "ABCDE12345"},
        {"TeamIdentifier=FIRST\nTeamIdentifier=SECOND\n", "FIRST"},
        {"Authority=x\r\n  TeamIdentifier=  ABCDE12345 \r\nSealed=1\r\n", "ABCDE12345"},
        {"TeamIdentifier=not set\n", "not set"},
        {"TeamIdentifier=\n", ""},
        {"Identifier=com.x\nTeamIdentifier", std::nullopt},
        {"", std::nullopt},
        {"teamidentifier=ABCDE12345\n", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(team_identifier(c.output), c.team) << c.output;
}

// A team of "not set", an empty team and no team line at all end in the same error; a wrong team
// is named beside the expected one.
TEST(ServerApp, the_signature_check_names_its_reason)
{
    struct Case {
        std::string display; // codesign -dv's standard error
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"Executable=x\nTeamIdentifier=ABCDE12345\n", "ok"},
        {"TeamIdentifier=ABCDE12345\r\n", "ok"},
        {"TeamIdentifier=not set\n", "no signing team found"},
        {"TeamIdentifier=\n", "no signing team found"},
        {"Identifier=com.electron.ollama\n", "no signing team found"},
        {"TeamIdentifier=ZZZZZ99999\nTeamIdentifier=ABCDE12345\n", "signed by team ZZZZZ99999, expected ABCDE12345"},
    };
    for (const auto& c : cases) {
        FakePrograms kit;
        // The verify call succeeds in silence. The second answer goes to standard error only, so a
        // check that read just standard output would find no team.
        kit.add("codesign", OrderedJson::array({{{"match", "--verify"}}, {{"match", "-dv"}, {"stderr", c.display}}}).dump());
        kit.put_first_in_path();
        EXPECT_EQ(text_of(check_server_signature("/tmp/Ollama.app", k_team)), c.answer) << c.display;
        // Both calls are expected in every case, verification first, because the team is read only
        // from a bundle that passed it.
        EXPECT_EQ(kit.args("codesign"), (std::vector<std::vector<std::string>> {{"--verify", "--deep", "--strict", "/tmp/Ollama.app"},
                                                                              {"-dv", "--verbose=4", "/tmp/Ollama.app"}}));
    }
    FakePrograms kit;
    // Here verification itself fails, so the answer carries codesign's own message and says
    // nothing about a team.
    kit.add("codesign", R"([{"match":"--verify","exit":1,"stderr":"/tmp/Ollama.app: a sealed resource is missing or invalid\n"}])");
    kit.put_first_in_path();
    EXPECT_EQ(text_of(check_server_signature("/tmp/Ollama.app", k_team)),
              "signature is not valid: codesign failed (exit status: 1): /tmp/Ollama.app: a sealed resource is missing or invalid");
}

TEST(ServerApp, run_tool_answers_both_outputs_or_the_failure)
{
    FakePrograms kit;
    // The argument picks the behaviour. After JSON unescaping, printf sees \377, the octal form of
    // byte 0xFF, which is not valid UTF-8. `yes` writes without end, so that call can return only
    // because run_tool stops at its output limit.
    kit.add("tool", R"([{"match":"quiet","stderr":"only on stderr\n"},
                        {"match":"both","stdout":"out \n","stderr":"err\n"},
                        {"match":"two","stdout":"  partial\n","stderr":" broke  \n","exit":2},
                        {"match":"signal","signal":"SIGKILL"},
                        {"match":"bytes","sh":"printf 'a\\377b'"},
                        {"match":"endless","sh":"yes"}])");
    kit.put_first_in_path();
    EXPECT_EQ(text_of(run_tool("tool", {"quiet"})), "ok");
    EXPECT_EQ(*run_tool("tool", {"quiet"}), "only on stderr\n");
    // On success standard output comes first, then standard error, with the spaces and newlines of
    // both kept.
    EXPECT_EQ(*run_tool("tool", {"both"}), "out \nerr\n");
    // On failure the joined text is trimmed at its two ends only: "  partial\n broke  \n" becomes
    // "partial\n broke", the inner newline and space staying.
    EXPECT_EQ(text_of(run_tool("tool", {"two"})), "tool failed (exit status: 2): partial\n broke");
    EXPECT_EQ(text_of(run_tool("tool", {"signal"})), "tool failed (signal: 9 (SIGKILL)): ");
    // The bad byte becomes U+FFFD, in UTF-8 the bytes EF BF BD. The literal is split because "b"
    // is a hex digit and would otherwise be read as part of the last escape.
    EXPECT_EQ(*run_tool("tool", {"bytes"}), "a\xef\xbf\xbd" "b");
    EXPECT_EQ(text_of(run_tool("tool", {"endless"})), "tool wrote more than 1 MiB of output");
    auto missing = text_of(run_tool("no-such-tool-here", {}));
    // Only the start is compared, since the rest of the message is the system's own wording.
    EXPECT_EQ(missing.rfind("could not run no-such-tool-here: ", 0), 0u) << missing;
}

TEST(ServerApp, unzip_finds_the_bundle_at_the_top_only)
{
    TempDir dir;
    FakePrograms kit;
    // "$4" is the target folder, the fourth argument after -x, -k and the zip, so each script
    // leaves there what such an archive would unpack to.
    kit.add("ditto", R"([{"match":"good.zip","sh":"mkdir -p \"$4/Ollama.app/Contents\""},
                         {"match":"nested.zip","sh":"mkdir -p \"$4/Ollama/Ollama.app\""},
                         {"match":"broken.zip","exit":1,"stderr":"ditto: Couldn't read PKZip signature\n"}])");
    kit.put_first_in_path();
    // A leftover from an earlier unpacking, which must be gone before the new files arrive.
    fs::create_directories(dir.path / "unpacked/stale");
    EXPECT_EQ(unzip_server_app(dir.path / "good.zip", dir.path).value(), dir.path / "unpacked/Ollama.app");
    EXPECT_FALSE(fs::exists(dir.path / "unpacked/stale"));
    EXPECT_EQ(kit.args("ditto")[0], (std::vector<std::string> {"-x", "-k", (dir.path / "good.zip").string(), (dir.path / "unpacked").string()}));
    // The good run left a bundle in the same folder, so this error also depends on the folder
    // being emptied again.
    EXPECT_EQ(text_of(unzip_server_app(dir.path / "nested.zip", dir.path)), "the download did not contain Ollama.app");
    EXPECT_EQ(text_of(unzip_server_app(dir.path / "broken.zip", dir.path)), "ditto failed (exit status: 1): ditto: Couldn't read PKZip signature");
}

TEST(ServerApp, the_copy_falls_back_and_a_failed_copy_keeps_the_earlier_bundle)
{
    TempDir dir;
    EXPECT_EQ(install_locations(nullptr), std::vector<fs::path> {"/Applications"});
    EXPECT_EQ(install_locations("/home/u"), (std::vector<fs::path> {"/Applications", "/home/u/Applications"}));

    const auto bundle = dir.path / "unpacked/Ollama.app";
    write_file(bundle / "Contents/version", "new");
    const auto refusing = dir.path / "system/Applications";
    write_file(refusing / "Ollama.app/Contents/version", "old");
    // Nothing can be created below a plain file, not even by root, so a location under it is
    // unusable wherever the test runs.
    const auto blocked = dir.path / "a-file";
    write_file(blocked, "");
    const auto home_apps = dir.path / "home/Applications";

    FakePrograms kit;
    // The copy into the first location breaks halfway; the others copy for real.
    kit.add("ditto", OrderedJson::array({{{"match", refusing.string()},
                                          {"sh", "mkdir -p \"$2\" && echo half > \"$2/half\""},
                                          {"exit", 1},
                                          {"stderr", "ditto: Permission denied\n"}},
                                         {{"sh", "cp -R \"$1\" \"$2\""}}})
                         .dump());
    kit.put_first_in_path();
    // The locations are tried in order: the first is skipped, the second fails in ditto, and the
    // third, which does not exist yet, receives the bundle.
    auto copied = copy_server_app({blocked / "Applications", refusing, home_apps}, bundle);
    ASSERT_EQ(text_of(copied), "ok");
    EXPECT_EQ(*copied, home_apps / "Ollama.app");
    std::ifstream in(home_apps / "Ollama.app/Contents/version");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new");
    std::ifstream kept(refusing / "Ollama.app/Contents/version");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(refusing), fs::directory_iterator()), 1); // no half copy left
    EXPECT_EQ(kit.args("ditto").size(), 2u); // the blocked location is never tried

    // Replacing: the earlier bundle goes only once the new one is whole.
    write_file(home_apps / "Ollama.app/Contents/extra", "from before");
    ASSERT_EQ(text_of(copy_server_app({home_apps}, bundle)), "ok");
    // This file was only in the installed bundle, so a copy merged over it would have left it
    // there.
    EXPECT_FALSE(fs::exists(home_apps / "Ollama.app/Contents/extra"));
    // With no location left to fall back to, the tool's own failure is the answer; the general
    // text is for when ditto never ran.
    EXPECT_EQ(text_of(copy_server_app({refusing}, bundle)), "ditto failed (exit status: 1): ditto: Permission denied");
    EXPECT_EQ(text_of(copy_server_app({blocked / "x"}, bundle)), "no install location is available");

    // A folder with content, a plain file and a missing path are all accepted in one call.
    remove_temp_paths({home_apps / "Ollama.app", blocked, dir.path / "nothing-here"});
    EXPECT_FALSE(fs::exists(home_apps / "Ollama.app"));
    EXPECT_FALSE(fs::exists(blocked));
}
