/*
 * Runs the launchd agent against a temporary home folder and fake launchctl and id programs, so no
 * real job is loaded or stopped. The Launchd fixture scripts what the fakes answer, points the
 * agent at them through LaunchdSetup, and hands back the commands run, the log lines and the place
 * of the written list. The tests compare whole command sequences, since the order of launchctl
 * calls is what the agent has to get right. Each test takes one fixture through several states, so
 * its blocks depend on the files and answers left by those before them.
 */
#include "listener/agent_launchd.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "common/file_io.h"
#include "support/fake_programs.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

using namespace zuvo;
namespace fs = std::filesystem;

namespace {

// A missing file reads as empty, so a comparison with the expected list fails instead of the test
// breaking off.
std::string read(const fs::path& p) { return read_file(p).value_or(""); }

// A home folder and the fake-program kit's launchctl and id, which log their arguments.
struct Launchd {
    // Declared before `home`, whose initialiser uses it; members are destroyed in reverse, so the
    // HOME override ends before the folder goes.
    test::TempDir dir {"launchd"};
    test::ScopedEnv home {"HOME", (dir / "home").string()};
    test::FakePrograms kit;
    test::LogCapture logged;

    Launchd()
    {
        // The newline is there as in the real program's output, so current_uid's trimming is
        // exercised; the targets below get their 501 from here.
        kit.add("id", R"([{"stdout": "501\n"}])");
        answer({});
    }
    // launchctl's answers: a rule per subcommand that fails, everything else succeeds.
    void answer(const std::vector<std::string>& failing_rules)
    {
        // Builds a JSON array in which the rule without a "match" comes last and, having no comma
        // after it, closes the list: no failing rules give [{"exit": 0}]. The tests count on a
        // later call replacing the earlier rules.
        std::string rules = "[";
        for (const auto& r : failing_rules)
            rules += r + ",";
        rules += R"({"exit": 0}])";
        kit.add("launchctl", rules);
    }
    // Gives the calls since the last time it was asked, each as one line such as "id -u", and then
    // forgets them. A test that wants only the next step's calls must empty it first.
    std::vector<std::string> runs()
    {
        std::vector<std::string> out;
        for (const auto& call : kit.calls()) {
            std::string line = call["program"].get<std::string>();
            for (const auto& a : call["args"])
                line += " " + a.get<std::string>();
            out.push_back(line);
        }
        fs::remove(kit.dir() / "calls.jsonl");
        return out;
    }
    // Cuts off what stands before the log target, so that lines can be compared whole: the 2 skips
    // the "][" and leaves "app_lib::listener::agent][INFO] ...".
    std::vector<std::string> lines() const
    {
        std::vector<std::string> out;
        for (const auto& l : logged.lines())
            out.push_back(l.substr(l.find("][app_lib") + 2));
        return out;
    }
    // The executable is only written into the list and never started, so its path need not exist.
    listener::LaunchdSetup agent_setup(const fs::path& exe = "/Applications/Zuvo.app/Contents/MacOS/zuvo")
    {
        listener::LaunchdSetup setup;
        setup.launchctl = (kit.bin() / "launchctl").string();
        setup.id = (kit.bin() / "id").string();
        // Captured by value: the returned setup outlives the parameter, which may be bound to a
        // temporary default argument.
        setup.executable = [exe]() -> Result<fs::path> { return exe; };
        return setup;
    }
    listener::LaunchdListenerAgent agent(const fs::path& exe = "/Applications/Zuvo.app/Contents/MacOS/zuvo")
    {
        return listener::LaunchdListenerAgent(agent_setup(exe));
    }
    // Spelled out rather than taken from agent_plist_path, so that a changed folder or label fails
    // the tests.
    fs::path plist() const { return dir / "home/Library/LaunchAgents/com.rudozediziviz.zuvo.summon-listener.plist"; }
};

using Strings = std::vector<std::string>;
const std::string k_target = "gui/501/com.rudozediziviz.zuvo.summon-listener";

} // namespace

TEST(LaunchdAgent, the_property_list_has_its_twenty_three_lines)
{
    const std::string expected =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n<dict>\n"
        "  <key>Label</key>\n  <string>com.rudozediziviz.zuvo.summon-listener</string>\n"
        "  <key>ProgramArguments</key>\n  <array>\n    <string>/A &amp; B/&lt;x&gt;/zuvo</string>\n"
        "    <string>--summon-listener</string>\n  </array>\n"
        "  <key>RunAtLoad</key>\n  <true/>\n  <key>ProcessType</key>\n  <string>Interactive</string>\n"
        "  <key>LimitLoadToSessionType</key>\n  <string>Aqua</string>\n"
        "  <key>AssociatedBundleIdentifiers</key>\n  <array>\n    <string>com.rudozediziviz.zuvo</string>\n  </array>\n"
        "</dict>\n</plist>\n";
    // The path holds all three characters that need escaping.
    std::string text = listener::agent_plist_text("/A & B/<x>/zuvo", "com.rudozediziviz.zuvo");
    EXPECT_EQ(text, expected);
    // The last line ends in a newline too, so the count of newlines is the count of lines.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 23);

    EXPECT_EQ(listener::xml_escape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d\"e'f");
    // Text that looks escaped is escaped like any other: only its ampersand changes.
    EXPECT_EQ(listener::xml_escape("&lt;"), "&amp;lt;");
}

TEST(LaunchdAgent, first_registration_writes_and_loads_then_a_second_only_kicks)
{
    Launchd launchd;
    // bootout fails as it does when nothing is loaded yet; the registration has to carry on
    // regardless.
    launchd.answer({R"({"match": "bootout", "exit": 3, "stderr": "not loaded"})"});
    auto agent = launchd.agent();
    ASSERT_TRUE(agent.register_agent("com.rudozediziviz.zuvo").ok());
    std::string plist = launchd.plist().string();
    // No print here: a new or changed list is booted out without asking whether it was loaded.
    EXPECT_EQ(launchd.runs(), (Strings {"id -u", "launchctl bootout " + k_target, "launchctl bootstrap gui/501 " + plist,
                                        "launchctl kickstart " + k_target}));
    EXPECT_EQ(read(launchd.plist()), listener::agent_plist_text("/Applications/Zuvo.app/Contents/MacOS/zuvo", "com.rudozediziviz.zuvo"));
    EXPECT_EQ(launchd.lines(), Strings {"app_lib::listener::agent][INFO] summon listener registered"});

    struct stat before {};
    ::stat(launchd.plist().c_str(), &before);
    ASSERT_TRUE(agent.register_agent("com.rudozediziviz.zuvo").ok());
    EXPECT_EQ(launchd.runs(), (Strings {"id -u", "launchctl print " + k_target, "launchctl kickstart " + k_target}));
    struct stat after {};
    ::stat(launchd.plist().c_str(), &after);
    // A replacement would put a new file, with another inode, in its place; the same number shows
    // that the list was left alone.
    EXPECT_EQ(before.st_ino, after.st_ino) << "not rewritten";

    // Present but not loaded: bootstrapped again.
    launchd.answer({R"({"match": "print", "exit": 113})"});
    ASSERT_TRUE(agent.register_agent("com.rudozediziviz.zuvo").ok());
    EXPECT_EQ(launchd.runs(), (Strings {"id -u", "launchctl print " + k_target, "launchctl bootstrap gui/501 " + plist,
                                        "launchctl kickstart " + k_target}));

    // A moved executable rewrites the list and reloads it.
    auto moved = launchd.agent("/Users/me/Zuvo.app/Contents/MacOS/zuvo");
    ASSERT_TRUE(moved.register_agent("com.rudozediziviz.zuvo").ok());
    // print is still set to fail, but the changed text takes the writing branch, which does not
    // ask it.
    EXPECT_EQ(launchd.runs(), (Strings {"id -u", "launchctl bootout " + k_target, "launchctl bootstrap gui/501 " + plist,
                                        "launchctl kickstart " + k_target}));
    EXPECT_NE(read(launchd.plist()).find("/Users/me/Zuvo.app"), std::string::npos);
    EXPECT_FALSE(fs::exists(launchd.plist().string() + ".tmp"));
}

TEST(LaunchdAgent, failures_stop_at_their_step_with_their_text)
{
    Launchd launchd;
    // The spaces and the newline around the message check that standard error is trimmed before it
    // goes into the error text.
    launchd.answer({R"({"match": "bootstrap", "exit": 5, "stderr": "  Bootstrap failed: 5: Input/output error\n"})"});
    auto agent = launchd.agent();
    auto failed = agent.register_agent("com.rudozediziviz.zuvo");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error_text(), "launchctl bootstrap: Bootstrap failed: 5: Input/output error");
    auto runs = launchd.runs();
    EXPECT_EQ(runs.back(), "launchctl bootstrap gui/501 " + launchd.plist().string()) << "no kickstart";
    EXPECT_TRUE(fs::exists(launchd.plist())) << "the list stays for the next registration";

    // Overrides the fixture's HOME until the end of the test, so the checks further down call only
    // current_uid and run_launchctl, which do not need it.
    test::ScopedEnv no_home_set("HOME", std::nullopt);
    auto no_home = agent.register_agent("com.rudozediziviz.zuvo");
    EXPECT_EQ(no_home.error_text(), "HOME is not set");
    // The path of the list is worked out before `id` is run, so a missing home ends the
    // registration with no program started.
    EXPECT_TRUE(launchd.runs().empty()) << "nothing runs without a home";
    agent.kick();
    EXPECT_EQ(launchd.lines().back(), "app_lib::listener::agent][WARN] summon listener could not be started: HOME is not set");

    // Output without end fails at the process runner's bound.
    launchd.kit.add("id", R"([{"sh": "yes 501"}])");
    EXPECT_EQ(listener::current_uid(launchd.agent_setup()).error_text(),
              "id -u: " + (launchd.kit.bin() / "id").string() + " wrote more than 1 MiB of output");
    launchd.answer({R"({"match": "print", "sh": "yes >&2"})"});
    // The prefix is "launchctl: " and not "launchctl print: " because the run itself failed,
    // before there was an exit status to judge.
    EXPECT_EQ(listener::run_launchctl(launchd.agent_setup(), {"print"}).error_text(),
              "launchctl: " + (launchd.kit.bin() / "launchctl").string() + " wrote more than 1 MiB of output");

    listener::LaunchdSetup gone;
    gone.id = (launchd.dir / "missing-id").string();
    // rfind from position 0 tests only the start of the text; the rest, which is not pinned here,
    // may differ between systems.
    EXPECT_EQ(listener::current_uid(gone).error_text().rfind("id -u: could not run ", 0), 0u);
    gone.launchctl = (launchd.dir / "missing-launchctl").string();
    EXPECT_EQ(listener::run_launchctl(gone, {"print"}).error_text().rfind("launchctl: could not run ", 0), 0u);
}

TEST(LaunchdAgent, unregister_and_kick)
{
    Launchd launchd;
    auto agent = launchd.agent();
    // Not loaded and no file: success with its line, no bootout.
    launchd.answer({R"({"match": "print", "exit": 113})"});
    // Both halves have nothing to do: print fails, so bootout is skipped, and a list that is not
    // there counts as removed.
    ASSERT_TRUE(agent.unregister_agent().ok());
    EXPECT_EQ(launchd.runs(), (Strings {"id -u", "launchctl print " + k_target}));
    EXPECT_EQ(launchd.lines().back(), "app_lib::listener::agent][INFO] summon listener stopped and unregistered");

    // Kicking without a list runs nothing and logs nothing.
    auto logged_before = launchd.lines().size();
    agent.kick();
    // Not even `id` runs, because kick looks for the list first.
    EXPECT_TRUE(launchd.runs().empty());
    EXPECT_EQ(launchd.lines().size(), logged_before);

    // Loaded: booted out, file removed; a failing bootout keeps the file.
    launchd.answer({});
    ASSERT_TRUE(agent.register_agent("com.rudozediziviz.zuvo").ok());
    // Drops the registration's calls so that the next check sees only those of kick.
    launchd.runs();
    agent.kick();
    EXPECT_EQ(launchd.runs(), (Strings {"id -u", "launchctl kickstart " + k_target}));
    launchd.answer({R"({"match": "bootout", "exit": 9, "stderr": "busy"})"});
    // print succeeds here, so bootout is tried; its failure returns before the removal, which is
    // why the list still exists.
    EXPECT_EQ(agent.unregister_agent().error_text(), "launchctl bootout: busy");
    EXPECT_TRUE(fs::exists(launchd.plist()));
    launchd.answer({});
    // The same call succeeds once bootout does, so an unregistration that failed can simply be
    // repeated.
    ASSERT_TRUE(agent.unregister_agent().ok());
    EXPECT_FALSE(fs::exists(launchd.plist()));
}
