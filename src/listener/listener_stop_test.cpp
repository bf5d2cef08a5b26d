#include "listener/listener_stop.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "common/process.h"
#include "listener/running_lock.h"
#include "support/temp_dir.h"

using namespace zuvo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(ListenerStop, the_holder_is_read_from_proc_locks)
{
    const std::string locks =
        "1: POSIX  ADVISORY  WRITE 900 fd:01:77 0 EOF\n"
        "2: FLOCK  ADVISORY  READ 901 08:02:1234 0 EOF\n"
        "3: FLOCK  ADVISORY  WRITE 902 08:02:1234 0 EOF\n"
        "3: -> FLOCK  ADVISORY  WRITE 903 08:02:1234 0 EOF\n"
        "4: FLOCK  ADVISORY  WRITE 904 08:03:1234 0 EOF\n"
        "5: FLOCK  ADVISORY  WRITE 905 fd:1a:99 0 EOF\n";
    EXPECT_EQ(listener::flock_holder(locks, makedev(8, 2), 1234), pid_t(902));
    EXPECT_EQ(listener::flock_holder(locks, makedev(0xfd, 0x1a), 99), pid_t(905));
    EXPECT_EQ(listener::flock_holder(locks, makedev(0xfd, 1), 77), std::nullopt) << "POSIX locks are not ours";
    EXPECT_EQ(listener::flock_holder(locks, makedev(8, 2), 1235), std::nullopt);
    EXPECT_EQ(listener::flock_holder("garbage\n\n1: FLOCK\n", makedev(8, 2), 1234), std::nullopt);
}

namespace {

struct Holder {
    process::Child child;
    static Holder start(const fs::path& lock, const std::string& marker)
    {
        auto child = process::Child::spawn(process::Command("/usr/bin/python3",
            {"-c", "import fcntl,sys,time\nf=open(sys.argv[1],'a')\nfcntl.flock(f,fcntl.LOCK_EX)\ntime.sleep(60)", lock.string(), marker}));
        EXPECT_TRUE(child.ok());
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
        auto id = listener::file_id(lock);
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

    EXPECT_TRUE(listener::stop_summon_listener(dir / "missing.lock").error_text().starts_with("cannot examine "));
    std::ofstream(lock).close();
    EXPECT_TRUE(listener::stop_summon_listener(lock).ok()) << "nobody holds it";

    auto stranger = Holder::start(lock, "--something-else");
    ASSERT_TRUE(listener::is_lock_held(lock));
    auto refused = listener::stop_summon_listener(lock);
    EXPECT_FALSE(refused.ok());
    EXPECT_NE(refused.error_text().find("is not our summon listener"), std::string::npos) << refused.error_text();
    EXPECT_FALSE(stranger.child.try_wait()) << "a stranger is never signalled";
    stranger.child.kill_and_reap();

    auto ours = Holder::start(lock, "--summon-listener");
    ASSERT_TRUE(listener::is_lock_held(lock));
    ASSERT_TRUE(listener::stop_summon_listener(lock).ok());
    EXPECT_FALSE(listener::is_lock_held(lock));
    auto ended = ours.child.wait_for(2s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->signal, SIGTERM);
}

TEST(ListenerStop, a_process_runs_its_program_until_a_new_file_is_renamed_over_it)
{
    test::TempDir temp("program");
    fs::path program = temp.path / "zuvo";
    fs::copy_file("/bin/sleep", program);
    auto child = process::Child::spawn(process::Command(program.string(), {"60"}));
    ASSERT_TRUE(child.ok()) << child.error_text();
    EXPECT_TRUE(listener::runs_program(child->pid(), program));

    fs::copy_file("/bin/sleep", temp.path / "zuvo.new");
    fs::rename(temp.path / "zuvo.new", program); // an upgrade's replacement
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
    EXPECT_EQ(listener::listeners_with_open(*listener::file_id(lock)), std::vector<pid_t> {handing_over.child.pid()});

    ASSERT_TRUE(listener::stop_summon_listener(lock).ok());
    auto ended = handing_over.child.wait_for(2s);
    ASSERT_TRUE(ended) << "stopped before the answer";
    EXPECT_EQ(ended->signal, SIGTERM);
    EXPECT_FALSE(stranger.child.try_wait()) << "a stranger is never signalled";
    stranger.child.kill_and_reap();
}
