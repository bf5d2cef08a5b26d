// The real zuvo executable: start and stop, the context failure, a second start and the listener.
#include <algorithm>
#include <csignal>
#include <gtest/gtest.h>

#include "zuvo_run.h"

using namespace zuvo;
using namespace zuvo::testing;
using namespace std::chrono_literals;

namespace {

class AppProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Short: the socket path inside must fit a Unix socket address.
        m_dir = std::filesystem::temp_directory_path() / ("zuvo-app-" + std::to_string(::getpid()));
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir / "runtime");
        std::filesystem::permissions(m_dir / "runtime", std::filesystem::perms::owner_all);
        // The application runs headless for now; once it opens windows it gets this private display.
        ASSERT_TRUE(m_display.ok()) << "could not start Xvfb";
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    std::map<std::string, std::string> env() const
    {
        return {
            {"ZUVO_DATA_DIR", (m_dir / "data").string()},
            {"XDG_RUNTIME_DIR", (m_dir / "runtime").string()},
            {"DISPLAY", m_display.name()},
            {"GDK_BACKEND", "x11"},
        };
    }
    std::unique_ptr<ZuvoRun> start(const std::string& tag, std::vector<std::string> args = {}, std::map<std::string, std::string> extra = {})
    {
        auto e = env();
        for (auto& [k, v] : extra)
            e[k] = v;
        auto run = std::make_unique<ZuvoRun>(m_dir, tag, std::move(args), std::move(e));
        EXPECT_TRUE(run->started());
        return run;
    }
    // Up means its setup step has run.
    static bool up(ZuvoRun& run)
    {
        // Generous: the machine may be busy with parallel builds.
        return eventually([&] { return run.output_has("settings loaded: summon mode LongpressY, threshold 400 ms") || !run.running(); },
                   std::chrono::seconds(60))
            && run.running();
    }

    std::filesystem::path m_dir;
    PrivateDisplay m_display;
};

// Descriptors without close-on-exec that the process holds. Libraries open some for a moment
// without it (glibc naming a thread, a random source); those come and go, so only descriptors seen in
// every one of a few samples count. Children never get any of them: the runner closes them too.
std::vector<std::string> inheritable_once(pid_t pid)
{
    std::vector<std::string> found;
    for (auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fdinfo")) {
        int fd = std::stoi(entry.path().filename().string());
        if (fd <= 2)
            continue;
        std::string info;
        try {
            info = read_text(entry.path());
        } catch (const std::exception&) {
            continue; // closed while we looked (a short-lived connection)
        }
        auto at = info.find("flags:");
        if (at == std::string::npos)
            continue;
        auto flags = std::stoul(info.substr(at + 6), nullptr, 8);
        if (!(flags & 02000000)) {
            std::error_code ec;
            found.push_back(std::to_string(fd) + " -> " + std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec).string());
        }
    }
    return found;
}

std::vector<std::string> inheritable_descriptors(pid_t pid)
{
    auto held = inheritable_once(pid);
    for (int sample = 0; sample < 4 && !held.empty(); ++sample) {
        std::this_thread::sleep_for(50ms);
        auto now = inheritable_once(pid);
        std::erase_if(held, [&](const std::string& d) { return std::find(now.begin(), now.end(), d) == now.end(); });
    }
    return held;
}

} // namespace

TEST_F(AppProcess, starts_and_ends_cleanly_on_each_exit_signal)
{
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        auto app = start("app" + std::to_string(sig));
        ASSERT_TRUE(up(*app)) << app->out() << app->err();
        EXPECT_EQ(inheritable_descriptors(app->pid()), std::vector<std::string> {}) << "a child would inherit these";
        ASSERT_TRUE(app->signal(sig));
        auto ended = app->wait();
        ASSERT_TRUE(ended) << "still running after signal " << sig;
        EXPECT_EQ(ended->exit_code, 0) << "signal " << sig << ": " << app->err();
        EXPECT_EQ(app->err(), "");
    }
    // The application logs to standard output only.
    EXPECT_FALSE(std::filesystem::exists(m_dir / "data" / "logs" / "summon-listener.log"));
}

TEST_F(AppProcess, a_context_that_cannot_be_built_ends_with_101)
{
    auto app = start("app", {"--summon"}, {{"ZUVO_TEST_FAIL_CONTEXT", "1"}});
    auto ended = app->wait();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->exit_code, 101);
    EXPECT_NE(app->err().find("the generated application context failed during its creation"), std::string::npos) << app->err();
    EXPECT_EQ(app->out(), "") << "nothing is logged before the logging facility exists";

    auto listener = start("listener", {"--summon-listener"}, {{"ZUVO_TEST_FAIL_CONTEXT", "1"}});
    ended = listener->wait();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->exit_code, 101) << "the listener builds the context first too";
}

TEST_F(AppProcess, a_second_start_hands_over_to_the_first_and_ends)
{
    auto first = start("first");
    ASSERT_TRUE(up(*first)) << first->err();
    for (auto args : {std::vector<std::string> {}, std::vector<std::string> {"--summon", "some-file.txt"}}) {
        auto second = start("second", args);
        auto ended = second->wait();
        ASSERT_TRUE(ended) << "the second start did not end";
        EXPECT_EQ(ended->exit_code, 0) << second->err();
        EXPECT_EQ(second->out(), "") << "the second start sets nothing up";
    }
    ASSERT_TRUE(eventually([&] {
        auto out = first->out();
        auto count = 0;
        for (auto at = out.find("a second Zuvo was started"); at != std::string::npos; at = out.find("a second Zuvo was started", at + 1))
            ++count;
        return count == 2;
    })) << first->out();
    EXPECT_NE(first->out().find("[app_lib][INFO] a second Zuvo was started; bringing the first one forward"), std::string::npos);
    EXPECT_TRUE(first->running());
    first->signal(SIGTERM);
    ASSERT_TRUE(first->wait());

    // With the first one gone, the next start is the application again.
    auto next = start("next");
    EXPECT_TRUE(up(*next)) << next->err();
    next->signal(SIGTERM);
    EXPECT_EQ(next->wait()->exit_code, 0);
}

TEST_F(AppProcess, summon_listener_mode_runs_beside_the_application)
{
    auto app = start("app");
    ASSERT_TRUE(up(*app));
    // "--summon-listener" wins over "--summon": a listener, not a second start of the application.
    auto listener = start("listener", {"--summon", "--summon-listener"});
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(listener->running()) << listener->err();
    EXPECT_FALSE(listener->output_has("settings loaded")) << "no application setup in the listener";
    EXPECT_FALSE(app->output_has("a second Zuvo was started"));
    EXPECT_EQ(inheritable_descriptors(listener->pid()), std::vector<std::string> {});
    ASSERT_TRUE(listener->signal(SIGTERM));
    auto ended = listener->wait();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->exit_code, 0) << listener->err();
    app->signal(SIGTERM);
    EXPECT_EQ(app->wait()->exit_code, 0) << app->err();
}
