/*
 * Drives the setup state commands against a real setup.json in a temporary folder and checks the
 * replies, the bytes on disk and the log. Most tests call a command through the command table,
 * with ZUVO_DATA_DIR pointing the code at the test's folder. Two tests need a second process, one
 * to save as another user and one to be killed while saving; they start this same program again,
 * filtered to a disabled test that does the child's part. The child finds the same folder through
 * the inherited environment, so parent and child meet in one file.
 */
#include "setup/setup_state.h"

#include <fcntl.h>
#include <fstream>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <random>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "common/file_io.h"
#include "common/log.h"
#include "desktop/app.h"
#include "common/process.h"
#include "support/temp_dir.h"
#include "support/command_caller.h"

using namespace zuvo;
using namespace zuvo::setup;

namespace {

// This test program again, running one of the child halves below (with this process's environment).
process::Command child_half(const std::string& filter, bool as_nobody)
{
    std::vector<std::string> argv;
    // These are runuser's own options; the double dash ends them, so that the flags after it go to
    // the test program.
    if (as_nobody)
        argv = {"-u", "nobody", "--"};
    // The link is resolved here because /proc/self/exe names whichever process looks at it, which
    // under runuser would be runuser itself. The child halves carry the DISABLED_ prefix, so
    // without the extra flag the filter would select them but nothing would run.
    argv.insert(argv.end(), {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
        "--gtest_filter=" + filter});
    // Without runuser the first entry is the program and the rest are its arguments.
    if (!as_nobody)
        return process::Command(argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()));
    return process::Command("/usr/sbin/runuser", argv);
}

// Points the data folder at a temporary place and records log lines. The variable is process-wide,
// so TearDown clears it for the tests that follow.
class SetupState : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("ZUVO_DATA_DIR", (m_dir / "data").c_str(), 1);
        // Captures this, so TearDown must reset the capture while the fixture still exists.
        log::set_capture([this](const std::string& l) { m_lines.push_back(l); });
    }
    void TearDown() override
    {
        log::set_capture(nullptr);
        ::unsetenv("ZUVO_DATA_DIR");
    }
    // Goes through the command table instead of calling the functions directly, so argument
    // handling and the form of the reply are tested as well.
    desktop::Outcome call(std::string_view name, OrderedJson args = OrderedJson::object())
    {
        return test::run_row(m_app, commands(), name, std::move(args));
    }
    // m_dir already ends in data, so the file lies two folders of that name deep. Neither exists
    // at the start, which lets a save prove that it creates them.
    std::filesystem::path file() const { return m_dir / "data" / "setup.json"; }
    void write(const std::string& bytes)
    {
        // Needed because the stream does not create folders: without it the write would silently
        // produce nothing.
        std::filesystem::create_directories(m_dir / "data");
        std::ofstream(file(), std::ios::binary) << bytes;
    }
    // A missing file gives an empty string, which the comparisons then report as a difference.
    std::string read() const
    {
        std::ifstream in(file(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    zuvo::test::TempDir m_folder {"setup"};
    const std::filesystem::path m_dir = m_folder / "data"; // made by the code under test
    desktop::App m_app;
    std::vector<std::string> m_lines;
};

} // namespace

TEST_F(SetupState, save_writes_sorted_pretty_text_and_creates_the_folder)
{
    // OrderedJson keeps the order of insertion, version before consent, so the sorted file below
    // shows that the command did the sorting.
    OrderedJson state = OrderedJson::object();
    state["version"] = 1;
    state["consent"] = true;
    ASSERT_TRUE(call("save_setup_state", {{"state", state}}).ok);
    // Compared byte for byte: two spaces of indent and no newline at the end.
    EXPECT_EQ(read(), "{\n  \"consent\": true,\n  \"version\": 1\n}");
    EXPECT_FALSE(std::filesystem::exists(m_dir / "data" / "setup.json.tmp"));

    OrderedJson nested = OrderedJson::parse(R"({"steps":{"welcome":"done","llm":"pending"},"empty":{},"list":[],"repair":null})");
    ASSERT_TRUE(call("save_setup_state", {{"state", nested}}).ok);
    // Empty containers stay on one line, and sorting reaches into the nested object, where llm
    // moves before welcome.
    EXPECT_EQ(read(), "{\n  \"empty\": {},\n  \"list\": [],\n  \"repair\": null,\n  \"steps\": {\n    \"llm\": \"pending\",\n    \"welcome\": \"done\"\n  }\n}");
    EXPECT_EQ(dump(call("get_setup_state").value), R"({"empty":{},"list":[],"repair":null,"steps":{"llm":"pending","welcome":"done"}})");

    // rfind with position 0 can match only at the start, so this is a prefix check. The reason
    // after the prefix is left open.
    EXPECT_EQ(call("save_setup_state").value.get<std::string>().rfind("invalid args `state` for command `save_setup_state`: ", 0), 0u);
}

TEST_F(SetupState, size_limit_is_65536_bytes_of_text)
{
    // "\"" + n characters + "\"" is the whole pretty text of a string value.
    ASSERT_TRUE(call("save_setup_state", {{"state", std::string(k_max_setup_state - 2, 'x')}}).ok);
    // 65534 characters and two quotes make exactly 65536 bytes, which is still allowed.
    EXPECT_EQ(read().size(), k_max_setup_state);
    auto before = read();
    // One character more gives 65537 bytes. The size is checked before a file is opened, so the
    // earlier record stays untouched.
    EXPECT_EQ(call("save_setup_state", {{"state", std::string(k_max_setup_state - 1, 'y')}}).value, "setup state is unexpectedly large");
    EXPECT_EQ(read(), before);
}

TEST_F(SetupState, reading_is_forgiving_and_logged)
{
    struct Case { std::optional<std::string> bytes; const char* answer; const char* log; };
    // A stored null and a missing file give the same reply, and only the log tells them apart:
    // found against none yet. Two values in a row are refused like broken text, and the bytes ff
    // fe fail the UTF-8 check before parsing.
    const Case cases[] = {
        {std::nullopt, "null", "none yet"},
        {"{", "null", "none yet"},
        {"\xff\xfe{}", "null", "none yet"},
        {"5", "5", "found"},
        {"null", "null", "found"},
        {"{} {}", "null", "none yet"},
        {R"({"b":1,"a":[true]})", R"({"a":[true],"b":1})", "found"},
    };
    for (auto& c : cases) {
        std::filesystem::remove(file());
        if (c.bytes)
            write(*c.bytes);
        m_lines.clear();
        auto answer = call("get_setup_state");
        ASSERT_TRUE(answer.ok);
        EXPECT_EQ(dump(answer.value), c.answer) << c.bytes.value_or("(none)");
        // An ASSERT, because the next line reads the first entry.
        ASSERT_EQ(m_lines.size(), 1u);
        EXPECT_NE(m_lines[0].find(std::string("[app_lib::setup][INFO] first-run setup state: ") + c.log), std::string::npos) << m_lines[0];
    }
}

TEST_F(SetupState, only_a_regular_file_within_the_writers_bound_is_read)
{
    // A quoted string of n characters is n + 2 bytes of JSON.
    auto string_of = [](std::size_t bytes) { return '"' + std::string(bytes - 2, 's') + '"'; };
    // make puts the object in place when the case runs and not when the table is built, since the
    // cases share one path. Only the start of the answer is given, as the largest record is 65536
    // bytes long.
    struct Case { const char* what; std::function<void()> make; const char* answer_start; const char* log; };
    const Case cases[] = {
        {"a FIFO with no writer", [&] { ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0); }, "null", "none yet"},
        {"a folder", [&] { std::filesystem::create_directories(file()); }, "null", "none yet"},
        {"a link to an endless device", [&] { std::filesystem::create_symlink("/dev/zero", file()); }, "null", "none yet"},
        {"the writer's largest record", [&] { write(string_of(k_max_setup_state)); }, "\"sss", "found"},
        {"one byte more", [&] { write(string_of(k_max_setup_state + 1)); }, "null", "none yet"},
    };
    for (const auto& c : cases) {
        std::filesystem::create_directories(m_dir / "data");
        // remove_all, because an earlier case may have left a folder here. A symbolic link is
        // removed itself, not the device it points to.
        std::filesystem::remove_all(file());
        c.make();
        m_lines.clear();
        // The command runs on the main thread: a read that waits would hang the application.
        auto answer = std::async(std::launch::async, [&] { return call("get_setup_state"); });
        // Five seconds is far more than a read of this size needs, so running out of them means
        // that the read is blocked.
        if (answer.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            // Opening the write end releases a reader stuck on the FIFO. Without it, leaving the
            // test would hang, because the destructor of a future from std::async waits for its
            // task. O_NONBLOCK keeps this open from waiting in turn.
            UniqueFd unblock(::open(file().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
            FAIL() << c.what << ": get_setup_state waited";
        }
        // Returns once the call has finished, so the log lines it added can be read from this
        // thread.
        auto got = answer.get();
        ASSERT_TRUE(got.ok) << c.what;
        EXPECT_EQ(dump(got.value).rfind(c.answer_start, 0), 0u) << c.what;
        ASSERT_EQ(m_lines.size(), 1u) << c.what;
        EXPECT_NE(m_lines[0].find(std::string("first-run setup state: ") + c.log), std::string::npos) << c.what;
    }
}

TEST_F(SetupState, failed_writes_leave_the_record)
{
    write(R"({"version":1})");
    // A folder at the temporary path makes the save fail in its writing step, before setup.json is
    // touched.
    std::filesystem::create_directories(m_dir / "data" / "setup.json.tmp");
    auto failed = call("save_setup_state", {{"state", 2}});
    // The prefix says which step failed; the text after it comes from the file layer and names the
    // temporary file, not the target.
    EXPECT_EQ(failed.value, "cannot write setup state: cannot write " + (m_dir / "data" / "setup.json.tmp").string() + ": Is a directory");
    EXPECT_EQ(read(), R"({"version":1})");
    std::filesystem::remove(m_dir / "data" / "setup.json.tmp");

    // A folder in place of setup.json: the temporary file is written, the rename refused, the temporary file removed.
    std::filesystem::remove(file());
    std::filesystem::create_directories(file());
    // Now the rename is the failing step, so the prefix reads save instead of write and the named
    // file is the target.
    EXPECT_EQ(call("save_setup_state", {{"state", 2}}).value, "cannot save setup state: cannot replace " + file().string() + ": Is a directory");
    EXPECT_FALSE(std::filesystem::exists(m_dir / "data" / "setup.json.tmp")) << "no stray temporary file";
    std::filesystem::remove(file());

    // A file where the data folder should be.
    std::filesystem::remove_all(m_dir / "data");
    std::filesystem::create_directories(m_dir);
    // With a plain file in its place the data folder cannot be created, which is a third step with
    // its own message.
    std::ofstream(m_dir / "data") << "x";
    auto no_folder = call("save_setup_state", {{"state", 2}});
    // An error about the folder is passed on without a prefix. Only its start is compared, and the
    // system's reason is left open.
    EXPECT_EQ(no_folder.value.get<std::string>().rfind("cannot create " + (m_dir / "data").string() + ": ", 0), 0u) << no_folder.value;
}

TEST_F(SetupState, mock_switch_is_exactly_one)
{
    struct Case { const char* value; bool on; };
    // The value is compared whole, so a space on either side already turns the switch off; nullptr
    // stands for an unset variable.
    const Case cases[] = {{"1", true}, {"0", false}, {"", false}, {"yes", false}, {"true", false}, {" 1", false}, {"1 ", false}, {nullptr, false}};
    for (auto& c : cases) {
        if (c.value)
            ::setenv("ZUVO_MOCK_SETUP", c.value, 1);
        else
            ::unsetenv("ZUVO_MOCK_SETUP");
        EXPECT_EQ(call("setup_mock_enabled").value, c.on) << (c.value ? c.value : "unset");
    }
    ::unsetenv("ZUVO_MOCK_SETUP");
}

// Child halves of the tests below, started by them in a process of their own.
TEST(SetupStateChild, DISABLED_save_once_and_print_the_answer)
{
    auto saved = write_setup_state(*setup_state_path(), Json {{"from", "nobody"}});
    // The marker lets the parent find this line among the test framework's own output.
    std::printf("ANSWER:%s\n", saved.ok() ? "ok" : saved.error_text().c_str());
}

TEST(SetupStateChild, DISABLED_save_forever)
{
    auto path = *setup_state_path();
    // Never returns; the parent ends it with a kill. The count makes successive records differ,
    // and the padding gives a write about 4000 bytes in which it could be interrupted.
    for (int n = 1;; ++n)
        (void)write_setup_state(path, Json {{"n", n}, {"pad", std::string(4000, 'x')}});
}

TEST_F(SetupState, a_read_only_data_folder_refuses_the_save_and_keeps_the_record)
{
    write(R"({"version":1})");
    // The other user reaches the data folder through the test's own folder.
    std::filesystem::permissions(m_folder.path, std::filesystem::perms::others_exec | std::filesystem::perms::group_exec,
        std::filesystem::perm_options::add);
    // Replaces the mode: others may pass through this folder but not list it. The data folder
    // below also lets them read, yet not write.
    std::filesystem::permissions(m_dir, std::filesystem::perms::owner_all | std::filesystem::perms::others_exec
        | std::filesystem::perms::group_exec);
    std::filesystem::permissions(m_dir / "data", std::filesystem::perms::owner_all | std::filesystem::perms::others_read
        | std::filesystem::perms::others_exec | std::filesystem::perms::group_read | std::filesystem::perms::group_exec);
    std::string answer;
    if (::geteuid() == 0) {
        // Root writes anywhere: the save runs as another user.
        auto ran = process::run(child_half("SetupStateChild.DISABLED_save_once_and_print_the_answer", true));
        ASSERT_TRUE(ran.ok()) << ran.error_text();
        const std::string& out = ran->stdout_text;
        auto at = out.find("ANSWER:");
        ASSERT_NE(at, std::string::npos) << out;
        // The marker is 7 characters long, so the answer runs from at + 7 to the end of the line.
        // With the marker at 10 and the newline at 19, the two characters of ok are taken.
        answer = out.substr(at + 7, out.find('\n', at) - at - 7);
    } else {
        // An ordinary user is bound by the mode bits, so taking away the write permission is
        // enough and no second process is needed.
        std::filesystem::permissions(m_dir / "data", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
        answer = call("save_setup_state", {{"state", 2}}).value.get<std::string>();
        // Gives the write permission back, without which the temporary folder's content could not
        // be removed afterwards.
        std::filesystem::permissions(m_dir / "data", std::filesystem::perms::owner_all);
    }
    // Both routes must end in the same text, whoever runs the test.
    EXPECT_EQ(answer, "cannot write setup state: cannot write " + (m_dir / "data" / "setup.json.tmp").string() + ": Permission denied");
    EXPECT_EQ(read(), R"({"version":1})");
}

TEST_F(SetupState, a_save_killed_at_any_moment_leaves_one_of_the_saved_records)
{
    // A fixed seed makes the delays repeat from run to run, although the moment at which a kill
    // lands still depends on scheduling.
    std::mt19937 random(20261222);
    std::uniform_int_distribution<int> delay_us(200, 20'000);
    // Builds the exact text that the writer produces for a given n, so a record can be checked
    // from its number alone.
    auto record = [](const Json& n) { return Json {{"n", n}, {"pad", std::string(4000, 'x')}}.dump(2); };
    // Rebuilds the record from its own n and compares the whole. The member is looked up only
    // after contains, since indexing a const value by a missing key is not allowed.
    auto read_back_matches = [&](const Json& v) { return v.contains("n") && v["n"].is_number_integer() && record(v["n"]) == v.dump(2); };
    // Puts a whole record in place first, so there is one to read before the child has saved
    // anything.
    write(record(0));
    ASSERT_EQ(read(), record(0));
    for (int round = 0, last = 0; round < 25; ++round) {
        auto child = process::Child::spawn(child_half("SetupStateChild.DISABLED_save_forever", false));
        ASSERT_TRUE(child.ok()) << child.error_text();
        // Once the child has saved its first record, kill it at a random moment of its loop.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // The child counts from 1 again while the file still holds the last record of the previous
        // round. If that was 37, reading 37 means keep waiting, and reading 1 means the new child
        // has saved.
        auto saved_once = [&] {
            auto v = parse_json(read());
            return v.ok() && v->is_object() && v->value("n", 0) >= 1 && v->value("n", 0) != last;
        };
        while (!saved_once() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        // Meanwhile a reader in this process only ever sees whole records.
        auto kill_at = std::chrono::steady_clock::now() + std::chrono::microseconds(delay_us(random));
        int torn = 0;
        while (std::chrono::steady_clock::now() < kill_at) {
            auto v = parse_json(read());
            // Adds one for a read that does not parse or does not match its own number. A rename
            // swaps whole files, so a reader should find the old record or the new one.
            torn += !(v.ok() && v->is_object() && read_back_matches(*v));
        }
        EXPECT_EQ(torn, 0) << "round " << round;
        // The child is reaped before the file is read again, so nobody is writing during the
        // checks below.
        child->kill_and_reap();
        auto text = read();
        auto value = parse_json(text);
        ASSERT_TRUE(value.ok()) << "round " << round << ": " << text.substr(0, 80);
        ASSERT_TRUE(value->is_object() && value->contains("n") && (*value)["n"].is_number_integer()) << text.substr(0, 80);
        // Which record survived is left open, as the kill may fall before or after a rename; it
        // only has to be complete.
        EXPECT_EQ(text, record((*value)["n"])) << "round " << round;
        // Carried into the next round, where saved_once needs it to tell the leftover record from
        // a new one.
        last = (*value)["n"].get<int>();
    }
}
