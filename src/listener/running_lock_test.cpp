#include "listener/running_lock.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "common/log.h"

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

struct LogLines {
    std::mutex mutex;
    std::vector<std::string> lines;
    LogLines()
    {
        log::set_capture([this](const std::string& l) {
            std::lock_guard lock(mutex);
            lines.push_back(l);
        });
    }
    ~LogLines() { log::set_capture({}); }
};

// A child process that holds an exclusive lock on `path` until killed.
pid_t hold_lock(const fs::path& path)
{
    int ready[2];
    EXPECT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    if (pid == 0) {
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0666);
        flock(fd, LOCK_EX);
        char c = 1;
        [[maybe_unused]] auto n = write(ready[1], &c, 1);
        pause();
        _exit(0);
    }
    char c;
    [[maybe_unused]] auto n = read(ready[0], &c, 1);
    close(ready[0]);
    close(ready[1]);
    return pid;
}

fs::path temp_folder()
{
    char tmpl[] = "/tmp/zuvo-lock-XXXXXX";
    return fs::path(mkdtemp(tmpl));
}

} // namespace

TEST(RunningLock, a_busy_lock_gets_forty_attempts_then_one_warning)
{
    auto folder = temp_folder();
    pid_t holder = hold_lock(folder / listener::k_running_lock);
    EXPECT_TRUE(listener::is_lock_held(folder / listener::k_running_lock));

    LogLines logs;
    CountingClock clock;
    EXPECT_FALSE(listener::take_running_lock_in(folder, clock));
    EXPECT_EQ(clock.sleeps.load(), 40);
    ASSERT_EQ(logs.lines.size(), 1u);
    EXPECT_NE(logs.lines[0].find("[app_lib::listener][WARN] summon listener: the running-lock stayed busy"), std::string::npos);

    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_FALSE(listener::is_lock_held(folder / listener::k_running_lock));
    EXPECT_TRUE(listener::take_running_lock_in(folder, clock));
    EXPECT_EQ(clock.sleeps.load(), 40);
    // Taken again by the process that holds it: held at once, without waiting or a warning.
    EXPECT_TRUE(listener::take_running_lock_in(folder, clock));
    EXPECT_EQ(clock.sleeps.load(), 40);
    EXPECT_EQ(logs.lines.size(), 1u);
    fs::remove_all(folder);
}

TEST(RunningLock, a_missing_file_is_free_for_the_probe)
{
    auto folder = temp_folder();
    EXPECT_FALSE(listener::is_lock_held(folder / "summon-listener.lock"));
    EXPECT_TRUE(fs::exists(folder / "summon-listener.lock"));
    fs::remove_all(folder);
}

TEST(RunningLock, an_unusable_data_folder_is_one_warning)
{
    LogLines logs;
    auto folder = temp_folder();
    std::ofstream(folder / "file") << "x";
    // The data folder would have to be created below a plain file.
    setenv("ZUVO_DATA_DIR", (folder / "file" / "data").c_str(), 1);
    EXPECT_FALSE(listener::take_running_lock());
    unsetenv("ZUVO_DATA_DIR");
    ASSERT_EQ(logs.lines.size(), 1u);
    EXPECT_NE(logs.lines[0].find("[WARN] summon listener: cannot create "), std::string::npos) << logs.lines[0];
    fs::remove_all(folder);
}
