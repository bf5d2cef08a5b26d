#include "listener/running_lock.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/process.h"
#include "common/scope_guard.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace zuvo;

namespace {

struct CountingClock : Clock {
    mutable std::atomic<int> sleeps {0};
    void sleep_for(std::chrono::milliseconds d) const override
    {
        EXPECT_EQ(d, std::chrono::milliseconds(25));
        ++sleeps;
    }
};

// A child process that holds a lock (exclusive unless said otherwise) on `path` until killed, as
// another user when given one.
pid_t hold_lock(const fs::path& path, int kind = LOCK_EX, std::optional<uid_t> as = std::nullopt)
{
    int ready[2];
    EXPECT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    if (pid == 0) {
        if (as && (::setgid(*as) != 0 || ::setuid(*as) != 0))
            _exit(2);
        int fd = ::open(path.c_str(), as ? O_RDONLY : O_RDWR | O_CREAT, 0666);
        if (fd < 0 || flock(fd, kind) != 0)
            _exit(3);
        char c = 1;
        [[maybe_unused]] auto n = write(ready[1], &c, 1);
        pause();
        _exit(0);
    }
    char c = 0;
    EXPECT_EQ(read(ready[0], &c, 1), 1) << "the holder did not get its lock";
    close(ready[0]);
    close(ready[1]);
    return pid;
}

// A clock whose sleeps run a step of the test's instead of waiting.
struct SteppingClock : Clock {
    std::function<void(int)> step;
    mutable int sleeps = 0;
    void sleep_for(std::chrono::milliseconds) const override { step(++sleeps); }
};

std::optional<ino_t> inode_of(const fs::path& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? std::optional<ino_t>(st.st_ino) : std::nullopt;
}

} // namespace

TEST(RunningLock, a_busy_lock_gets_forty_attempts_then_one_warning)
{
    test::TempDir folder("lock");
    pid_t holder = hold_lock(folder / listener::k_running_lock);
    EXPECT_TRUE(listener::is_lock_held(folder / listener::k_running_lock));

    test::LogCapture logs;
    CountingClock clock;
    EXPECT_FALSE(listener::take_running_lock_in(folder.path, clock));
    EXPECT_EQ(clock.sleeps.load(), 40);
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_NE(logs.lines()[0].find("[app_lib::listener][WARN] summon listener: the running-lock stayed busy"), std::string::npos);

    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_FALSE(listener::is_lock_held(folder / listener::k_running_lock));
    EXPECT_TRUE(listener::take_running_lock_in(folder.path, clock));
    EXPECT_EQ(clock.sleeps.load(), 40);
    // Taken again by the process that holds it: held at once, without waiting or a warning.
    EXPECT_TRUE(listener::take_running_lock_in(folder.path, clock));
    EXPECT_EQ(clock.sleeps.load(), 40);
    EXPECT_EQ(logs.lines().size(), 1u);
}

// The folder's turn kept by a process that never lets it go (a stopped one; here the test's own descriptor,
// whose flock is its own) is waited for once: the attempts after it go ahead without one at once.
TEST(RunningLock, a_turn_never_given_is_waited_for_once_not_at_every_attempt)
{
    test::TempDir folder("turn");
    pid_t holder = hold_lock(folder / listener::k_running_lock);
    UniqueFd turn(::open(folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(turn.valid());
    ASSERT_EQ(::flock(turn.get(), LOCK_EX | LOCK_NB), 0);

    test::LogCapture logs;
    CountingClock clock;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(listener::take_running_lock_in(folder.path, clock));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(clock.sleeps.load(), 40);
    EXPECT_LT(took, std::chrono::seconds(8)) << "a wait for the turn at each of the 40 attempts";

    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_TRUE(listener::take_running_lock_in(folder.path, clock)) << "a free lock is taken without a turn";
}

TEST(RunningLock, a_missing_file_is_free_for_the_probe)
{
    test::TempDir folder("lock");
    EXPECT_FALSE(listener::is_lock_held(folder / "summon-listener.lock"));
    EXPECT_TRUE(fs::exists(folder / "summon-listener.lock"));
}

TEST(RunningLock, an_unusable_data_folder_is_one_warning)
{
    test::LogCapture logs;
    test::TempDir folder("lock");
    folder.write("file", "x");
    {
        // The data folder would have to be created below a plain file.
        test::ScopedEnv data("ZUVO_DATA_DIR", (folder / "file" / "data").string());
        EXPECT_FALSE(listener::take_running_lock());
    }
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[WARN] summon listener: cannot create "), std::string::npos) << lines[0];
}

TEST(RunningLock, the_kept_probe_follows_the_holder_and_a_replaced_file)
{
    test::TempDir folder("lock");
    fs::path path = folder / listener::k_running_lock;
    listener::LockProbe probe(path);
    EXPECT_FALSE(probe.held());
    EXPECT_TRUE(fs::exists(path)) << "created like is_lock_held does";

    pid_t holder = hold_lock(path);
    EXPECT_TRUE(probe.held());
    EXPECT_TRUE(probe.held()) << "the probe's own shared lock is gone again";
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_FALSE(probe.held());

    // The file deleted and made anew (another data folder cleanup, a new application): the new one counts.
    fs::remove(path);
    holder = hold_lock(path);
    EXPECT_TRUE(probe.held());
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_FALSE(probe.held());
}

TEST(RunningLock, a_lock_only_another_users_process_holds_is_no_zuvo_of_ours)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to hold the lock as another user";
    test::TempDir folder("lock");
    ::chmod(folder.path.c_str(), 0755);
    const fs::path path = folder / listener::k_running_lock;
    { std::ofstream(path) << ""; }
    ::chmod(path.c_str(), 0644); // as an earlier version made it: readable, which is all a lock needs
    pid_t other = hold_lock(path, LOCK_EX, 65534);
    ASSERT_FALSE(::testing::Test::HasFailure()) << "the other user's process did not get its lock";
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);

    listener::LockProbe probe(path);
    EXPECT_TRUE(listener::is_lock_held(path)) << "the bare flock sees it taken";
    EXPECT_FALSE(probe.held()) << "the listener does not rest for another user's process";

    // Once the other user's process lets go and one of ours takes that same file, the probe says so at once:
    // the lock list gives another holder.
    for (int probe_pass = 0; probe_pass < 3; ++probe_pass)
        EXPECT_FALSE(probe.held());
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
    pid_t ours = hold_lock(path);
    EXPECT_TRUE(probe.held());
    kill(ours, SIGKILL);
    waitpid(ours, nullptr, 0);
    other = hold_lock(path, LOCK_EX, 65534);

    test::LogCapture logs;
    CountingClock clock;
    EXPECT_TRUE(listener::take_running_lock_in(folder.path, clock));
    EXPECT_EQ(clock.sleeps.load(), 0) << "nothing of ours to wait for";
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_NE(logs.lines()[0].find("[WARN] " + path.string() + " is held by process " + std::to_string(other)), std::string::npos)
        << logs.lines()[0];
    EXPECT_NE(logs.lines()[0].find("of user nobody, not by this user's Zuvo; a new lock file takes its place"), std::string::npos)
        << logs.lines()[0];
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 0777, 0600u);
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
}

TEST(RunningLock, a_lock_busy_for_a_moment_is_waited_for_and_only_another_users_is_replaced)
{
    test::TempDir folder("lock");
    const fs::path path = folder / listener::k_running_lock;
    { std::ofstream(path) << ""; }
    const auto file = inode_of(path);

    // A probe of this user's (a shared lock held for a moment, as the listener's ten times a second):
    // no other user's, so the same file is taken once it is free.
    pid_t probe = hold_lock(path, LOCK_SH);
    {
        test::LogCapture logs;
        SteppingClock clock;
        clock.step = [&](int sleeps) {
            if (sleeps == 2) {
                kill(probe, SIGKILL);
                waitpid(probe, nullptr, 0);
            }
        };
        EXPECT_TRUE(listener::take_running_lock_in(folder.path, clock));
        EXPECT_EQ(clock.sleeps, 2);
        EXPECT_EQ(inode_of(path), file) << "the file stays";
        EXPECT_TRUE(logs.lines().empty()) << logs.lines()[0];
    }

    // Another user's shared lock keeps ours from being taken just as an exclusive one does.
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to hold the lock as another user";
    test::TempDir other("lock");
    ::chmod(other.path.c_str(), 0755);
    const fs::path theirs = other / listener::k_running_lock;
    { std::ofstream(theirs) << ""; }
    ::chmod(theirs.c_str(), 0644);
    const auto their_file = inode_of(theirs);
    pid_t holder = hold_lock(theirs, LOCK_SH, 65534);
    test::LogCapture logs;
    SteppingClock clock;
    clock.step = [](int) {};
    EXPECT_TRUE(listener::take_running_lock_in(other.path, clock));
    EXPECT_EQ(clock.sleeps, 0);
    EXPECT_NE(inode_of(theirs), their_file) << "a new file in its place";
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_NE(logs.lines()[0].find(" is held by process " + std::to_string(holder) + " ("), std::string::npos) << logs.lines()[0];
    EXPECT_NE(logs.lines()[0].find(") of user nobody, not by this user's Zuvo"), std::string::npos) << logs.lines()[0];
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
}

namespace {

// The most processes among `pids` that /proc/locks showed holding an exclusive flock at one moment, sampled
// as fast as it can be read until `stop`; locks on the inode `skip` (the folder: a try's turn) do not count.
struct LockSampler {
    std::vector<pid_t> pids;
    ino_t skip = 0;
    std::atomic<bool> stop {false};
    std::atomic<int> most {0};
    std::atomic<int> last {0};
    std::atomic<long> samples {0};

    void run()
    {
        while (!stop) {
            std::ifstream locks("/proc/locks");
            std::set<pid_t> holding;
            for (std::string line; std::getline(locks, line);) {
                std::istringstream words(line);
                std::vector<std::string> w;
                for (std::string word; words >> word;)
                    w.push_back(word);
                // "1: FLOCK  ADVISORY  WRITE 2034 00:2c:1234 0 EOF"; a waiter's reads "1: -> FLOCK ..."
                if (w.size() < 6 || w[1] != "FLOCK" || w[3] != "WRITE" || w[5].ends_with(":" + std::to_string(skip)))
                    continue;
                pid_t pid = pid_t(std::atol(w[4].c_str()));
                if (std::find(pids.begin(), pids.end(), pid) != pids.end())
                    holding.insert(pid);
            }
            most = std::max(most.load(), int(holding.size()));
            last = int(holding.size());
            ++samples;
        }
    }
};

} // namespace

// Two starts, and two listeners, of one user at once while a process of another user holds the lock file
// that an earlier version left readable: each judges the old file and puts a new one in its place, yet only
// one of them ever holds a lock.
TEST(RunningLock, two_takers_at_once_past_another_users_lock_leave_one_holder_at_every_moment)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to hold the lock as another user";
    struct Kind {
        const char* name;
        const char* lock;
        std::function<process::Command(const fs::path&)> taker;
    };
    const Kind kinds[] = {
        {"start", listener::k_running_lock, [](const fs::path& folder) { return process::Command(ZUVO_LOCK_TAKER, {folder.string()}); }},
        {"listener", listener::k_listener_lock, [](const fs::path& folder) {
             process::Command listener(ZUVO_APP, {"--summon-listener"});
             listener.env_set["ZUVO_DATA_DIR"] = folder.string();
             listener.env_unset = {"DISPLAY"}; // it holds its lock while it waits a few seconds for one
             return listener;
         }},
    };
    for (const Kind& kind : kinds) {
        for (int round = 1; round <= 20; ++round) {
            SCOPED_TRACE(std::string(kind.name) + " round " + std::to_string(round));
            test::TempDir folder("race");
            ::chmod(folder.path.c_str(), 0755);
            const fs::path path = folder / kind.lock;
            { std::ofstream(path) << ""; }
            ::chmod(path.c_str(), 0644);
            pid_t other = hold_lock(path, LOCK_EX, 65534);
            ScopeGuard end_other([other] {
                kill(other, SIGKILL);
                waitpid(other, nullptr, 0);
            });
            ASSERT_FALSE(::testing::Test::HasFailure()) << "the other user's process did not get its lock";

            auto first = process::Child::spawn_reading(kind.taker(folder.path));
            auto second = process::Child::spawn_reading(kind.taker(folder.path));
            ASSERT_TRUE(first.ok() && second.ok());
            LockSampler sampler;
            sampler.pids = {first->pid(), second->pid()};
            sampler.skip = *inode_of(folder.path);
            std::thread sampling([&] { sampler.run(); });
            // Until one has taken it and the other has given up: a start says it holds the lock (the
            // other waits for it), a listener that lost ends.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            for (bool done = false; !done && std::chrono::steady_clock::now() < deadline;) {
                if (kind.name == std::string("start")) {
                    for (auto* child : {&*first, &*second})
                        if (auto line = child->read_line(std::chrono::milliseconds(5)); line && *line == "held")
                            done = true;
                } else {
                    done = (first->try_wait() || second->try_wait()) && sampler.last == 1;
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            sampler.stop = true;
            sampling.join();
            EXPECT_GT(sampler.samples.load(), 0);
            EXPECT_LE(sampler.most.load(), 1) << "two of this user's processes held a lock at once";
            EXPECT_EQ(sampler.last.load(), 1) << "one holds it in the end";
            first->kill_and_reap();
            second->kill_and_reap();
            if (::testing::Test::HasFailure())
                return;
        }
    }
}
