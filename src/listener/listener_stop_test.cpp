/*
 * Checks how a running summon listener is found and stopped, first on literal text in the kernel's
 * lock formats, then on real child processes. The text tests pass fdinfo and lock-list lines to
 * the parsers. The others spawn Python or sleep children and compare the answers with the
 * children's own pids and exit signals. Where a child must first lock or open a file, the test
 * polls in steps of 10 ms, up to 500 times, because the interpreter needs time to start.
 */
#include "listener/listener_stop.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "common/file_io.h"
#include "common/format.h"
#include "common/process.h"
#include "listener/running_lock.h"
#include "support/temp_dir.h"

using namespace zuvo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(ListenerStop, the_holder_is_read_from_the_descriptions_fdinfo)
{
    // Three locks on one inode: a shared flock by 901, a POSIX lock by 900 and the exclusive flock
    // by 902. Only the last one qualifies, so the parser must go past the first two lock lines to
    // answer 902.
    const std::string fdinfo = "pos:\t0\nflags:\t02100002\nmnt_id:\t51\nino:\t1234\n"
                               "lock:\t1: FLOCK  ADVISORY  READ 901 00:2c:1234 0 EOF\n"
                               "lock:\t2: POSIX  ADVISORY  WRITE 900 00:2c:1234 0 EOF\n"
                               "lock:\t3: FLOCK  ADVISORY  WRITE 902 00:2c:1234 0 EOF\n";
    EXPECT_EQ(listener::fdinfo_flock_holder(fdinfo), pid_t(902));
    EXPECT_EQ(listener::fdinfo_flock_holder("lock:\t1: FLOCK  ADVISORY  READ 901 00:2c:1234 0 EOF\n"), std::nullopt)
        << "a shared lock is a probe";
    EXPECT_EQ(listener::fdinfo_flock_holder("lock:\t1: POSIX  ADVISORY  WRITE 900 fd:01:1234 0 EOF\n"), std::nullopt)
        << "POSIX locks are not ours";
    EXPECT_EQ(listener::fdinfo_flock_holder("pos:\t0\nflags:\t02\n"), std::nullopt) << "no lock";
    // Text without a colon, an empty line, a lock line cut off after its type and a pid that is
    // not a number: each is skipped instead of ending in an exception or a wrong pid.
    EXPECT_EQ(listener::fdinfo_flock_holder("garbage\n\nlock:\t1: FLOCK\nlock:\t1: FLOCK ADVISORY WRITE x 0:1:1234 0 EOF\n"),
              std::nullopt);
}

namespace {

// A Python child that keeps a file open, with or without an exclusive flock on it. The script
// never reads the marker; it only shows in the process's command line, which is how the tests make
// a child look like the listener or like a stranger.
struct Holder {
    process::Child child;
    static Holder start(const fs::path& lock, const std::string& marker)
    {
        // Mode 'a' creates the file when it is missing. The variable f keeps the file open, so the
        // lock lasts until the process ends.
        auto child = process::Child::spawn(process::Command("/usr/bin/python3",
            {"-c", "import fcntl,sys,time\nf=open(sys.argv[1],'a')\nfcntl.flock(f,fcntl.LOCK_EX)\ntime.sleep(60)", lock.string(), marker}));
        EXPECT_TRUE(child.ok());
        // Without this wait a test could look before Python has taken the lock. Running out of
        // tries is no failure here, so tests assert is_lock_held themselves.
        for (int i = 0; i < 500 && !listener::is_lock_held(lock); ++i)
            std::this_thread::sleep_for(10ms);
        return Holder {std::move(*child)};
    }
    // Has the file open without a lock, as a listener does while a new program takes over.
    static Holder open_only(const fs::path& lock, const std::string& marker)
    {
        auto child = process::Child::spawn(process::Command("/usr/bin/python3",
            {"-c", "import sys,time\nf=open(sys.argv[1],'a')\ntime.sleep(60)", lock.string(), marker}));
        EXPECT_TRUE(child.ok());
        // The file must exist before open_only is called: its id is taken right after the spawn,
        // when Python may not have opened it yet.
        auto id = listener::file_id(lock);
        // There is no lock to watch for, so the child counts as ready once it is seen with the
        // file open.
        for (int i = 0; i < 500 && !listener::has_open(child->pid(), *id); ++i)
            std::this_thread::sleep_for(10ms);
        return Holder {std::move(*child)};
    }
};

} // namespace

TEST(ListenerStop, only_our_listener_is_stopped)
{
    test::TempDir temp("stop");
    const fs::path& dir = temp.path;
    fs::path lock = dir / "summon-listener.lock";

    // A lock file that cannot be examined is an error, while an existing file that nobody holds is
    // a success with nothing to stop.
    EXPECT_TRUE(listener::stop_summon_listener(dir / "missing.lock").error_text().starts_with("cannot examine "));
    std::ofstream(lock).close();
    EXPECT_TRUE(listener::stop_summon_listener(lock).ok()) << "nobody holds it";

    auto stranger = Holder::start(lock, "--something-else");
    ASSERT_TRUE(listener::is_lock_held(lock));
    auto refused = listener::stop_summon_listener(lock);
    EXPECT_FALSE(refused.ok());
    EXPECT_NE(refused.error_text().find("is not our summon listener"), std::string::npos) << refused.error_text();
    // try_wait() gives a value only once the child has ended, so an empty answer means it still
    // runs.
    EXPECT_FALSE(stranger.child.try_wait()) << "a stranger is never signalled";
    // The stranger has to go first: the next child's flock would block behind it, and
    // Holder::start would take the stranger's lock for the new child's.
    stranger.child.kill_and_reap();

    auto ours = Holder::start(lock, "--summon-listener");
    ASSERT_TRUE(listener::is_lock_held(lock));
    EXPECT_EQ(listener::flock_holder(*listener::file_id(lock)), ours.child.pid());
    ASSERT_TRUE(listener::stop_summon_listener(lock).ok());
    // Asked at once, without polling: stop_summon_listener must not return before the lock is
    // free.
    EXPECT_FALSE(listener::is_lock_held(lock));
    auto ended = ours.child.wait_for(2s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->signal, SIGTERM);
}

// A flock belongs to the open file description, and a fork shares that description, so the lock
// can outlive the process that took it.
TEST(ListenerStop, a_lock_shared_by_a_child_is_held_by_its_taker_and_then_by_the_child)
{
    test::TempDir temp("shared");
    fs::path lock = temp.path / "summon-listener.lock";
    // os.fork() gives the parent a pid, which counts as true, so the parent skips to the last
    // sleep. The child gets 0 and sleeps inside the "or". Both then have the locked description
    // open.
    auto taker = process::Child::spawn(process::Command("/usr/bin/python3",
        {"-c", "import fcntl,os,sys,time\nf=open(sys.argv[1],'a')\nfcntl.flock(f,fcntl.LOCK_EX)\n"
               "os.fork() or time.sleep(60)\ntime.sleep(60)", lock.string()}));
    ASSERT_TRUE(taker.ok()) << taker.error_text();
    std::string children;
    for (int i = 0; i < 500 && children.empty(); ++i) {
        std::this_thread::sleep_for(10ms);
        // The fork comes after the flock, so the list of children can still be empty when the lock
        // is first seen; the loop then reads it again.
        if (listener::is_lock_held(lock))
            std::getline(std::ifstream(zuvo::format("/proc/{}/task/{}/children", taker->pid(), taker->pid())), children);
    }
    ASSERT_FALSE(children.empty()) << "the child was not started";
    // The kernel separates the pids with spaces, and stol stops at the first one.
    const pid_t child = pid_t(std::stol(children));
    const auto file = *listener::file_id(lock);
    // Both processes have the description open now, yet the one that took the lock is the one
    // named.
    EXPECT_EQ(listener::flock_holder(file), taker->pid());

    ::kill(taker->pid(), SIGKILL); // the child alone, not the group
    ASSERT_TRUE(taker->wait_for(5s));
    ASSERT_TRUE(listener::is_lock_held(lock)) << "the child's copy of the description keeps it";
    // The child never called flock itself. It is the holder because it is the one left with the
    // description open.
    EXPECT_EQ(listener::flock_holder(file), child);
    ::kill(child, SIGKILL);
    // The child was started by the taker, so this test cannot wait for it and watches the lock
    // instead.
    for (int i = 0; i < 500 && listener::is_lock_held(lock); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(listener::flock_holder(file), std::nullopt);
}

TEST(ListenerStop, a_process_runs_its_program_until_a_new_file_is_renamed_over_it)
{
    test::TempDir temp("program");
    fs::path program = temp.path / "zuvo";
    // A private copy, so that the program file can be replaced while it runs.
    fs::copy_file("/bin/sleep", program);
    auto child = process::Child::spawn(process::Command(program.string(), {"60"}));
    ASSERT_TRUE(child.ok()) << child.error_text();
    EXPECT_TRUE(listener::runs_program(child->pid(), program));

    // Written under another name first, because Linux refuses to open a running program's file for
    // writing.
    fs::copy_file("/bin/sleep", temp.path / "zuvo.new");
    fs::rename(temp.path / "zuvo.new", program); // an upgrade's replacement
    // The path and the contents are the same as before, but the child still runs the old inode, so
    // the answer turns to false.
    EXPECT_FALSE(listener::runs_program(child->pid(), program));
    EXPECT_FALSE(listener::runs_program(child->pid(), temp.path / "missing"));
    child->kill_and_reap();
    EXPECT_FALSE(listener::runs_program(child->pid(), program)) << "an ended process runs nothing";
}

TEST(ListenerStop, a_listener_with_the_file_open_and_no_lock_is_stopped_too)
{
    test::TempDir temp("stop-open");
    fs::path lock = temp.path / "summon-listener.lock";
    std::ofstream(lock).close();
    auto stranger = Holder::open_only(lock, "--something-else");
    auto handing_over = Holder::open_only(lock, "--summon-listener");
    ASSERT_FALSE(listener::is_lock_held(lock));
    // Both children have the file open; only the one with the listener's marker is listed.
    EXPECT_EQ(listener::listeners_with_open(*listener::file_id(lock)), std::vector<pid_t> {handing_over.child.pid()});

    // The lock is free here, so a free lock alone must not be taken to mean that there is nothing
    // to stop.
    ASSERT_TRUE(listener::stop_summon_listener(lock).ok());
    auto ended = handing_over.child.wait_for(2s);
    ASSERT_TRUE(ended) << "stopped before the answer";
    EXPECT_EQ(ended->signal, SIGTERM);
    EXPECT_FALSE(stranger.child.try_wait()) << "a stranger is never signalled";
    stranger.child.kill_and_reap();
}

TEST(ListenerStop, the_lock_list_names_a_holder_by_device_and_inode)
{
    // The list writes the device as hexadecimal major:minor, then the inode in decimal: 00:2c:1234
    // is makedev(0x00, 0x2c) with inode 1234.
    const listener::ListedFile file {makedev(0x00, 0x2c), 1234};
    struct Row {
        const char* line;
        bool exclusive_only;
        std::vector<pid_t> holders;
    } rows[] = {
        {"1: FLOCK  ADVISORY  WRITE 902 00:2c:1234 0 EOF", true, {902}},
        {"1: FLOCK  ADVISORY  READ  901 00:2c:1234 0 EOF", false, {901}},
        {"1: FLOCK  ADVISORY  READ  901 00:2c:1234 0 EOF", true, {}}, // a probe
        {"1: FLOCK  ADVISORY  WRITE 903 00:2d:1234 0 EOF", true, {}}, // the same inode on another device
        {"1: FLOCK  ADVISORY  WRITE 903 fd:01:1234 0 EOF", false, {}},
        {"1: FLOCK  ADVISORY  WRITE 904 00:2c:12345 0 EOF", true, {}},
        {"1: -> FLOCK  ADVISORY  WRITE 905 00:2c:1234 0 EOF", true, {}}, // waiting
        {"1: POSIX  ADVISORY  WRITE 906 00:2c:1234 0 EOF", true, {}},
        {"1: FLOCK  ADVISORY  WRITE x 00:2c:1234 0 EOF", true, {}},
        {"1: FLOCK  ADVISORY  WRITE 907 00:2c:1234x 0 EOF", true, {}},
    };
    // The inode must match as a whole: neither 12345 nor 1234x passes for 1234.
    for (const Row& row : rows)
        EXPECT_EQ(listener::listed_flock_holders(row.line, file, row.exclusive_only), row.holders) << row.line;
    // 902 and 909 are on the file's device and 908 is not. The shared lock of 909 counts because
    // exclusive_only is false, and the holders keep the order of the list.
    EXPECT_EQ(listener::listed_flock_holders("1: FLOCK  ADVISORY  WRITE 902 00:2c:1234 0 EOF\n"
                                             "2: FLOCK  ADVISORY  WRITE 908 103:02:1234 0 EOF\n"
                                             "3: FLOCK  ADVISORY  READ  909 00:2c:1234 0 EOF\n",
                                             file, false),
              (std::vector<pid_t> {902, 909}));
    // A major number may take three hexadecimal digits, so the device field has no fixed width.
    EXPECT_EQ(listener::listed_flock_holders(
                  "1: FLOCK  ADVISORY  WRITE 910 103:02:1234 0 EOF\n", listener::ListedFile {makedev(0x103, 0x02), 1234}, true),
              (std::vector<pid_t> {910}));

    // A file of ours is found under the device the list gives it, which stat() does not give on btrfs.
    test::TempDir temp("listed");
    fs::path lock = temp / "held.lock";
    auto holder = Holder::start(lock, "--marker");
    // Opening the file takes no lock, so the child stays its only holder.
    auto fd = open_fd(lock, O_RDONLY);
    ASSERT_TRUE(fd.ok());
    auto listed = listener::listed_file(fd->get());
    ASSERT_TRUE(listed);
    EXPECT_EQ(listener::listed_flock_holders(*listed, true), std::vector<pid_t> {holder.child.pid()});
    holder.child.kill_and_reap();
}
