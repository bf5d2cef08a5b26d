// The real zuvo executable: start and stop, the context failure, a second start and the listener.
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <set>

#include "support/x_display.h"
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
    std::unique_ptr<ZuvoRun> start(const std::string& tag, std::vector<std::string> args = {}, std::map<std::string, std::string> extra = {},
        const std::string& redirects = "")
    {
        auto e = env();
        for (auto& [k, v] : extra)
            e[k] = v;
        auto run = std::make_unique<ZuvoRun>(m_dir, tag, std::move(args), std::move(e), redirects);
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
    test::XDisplay m_display;
};

// The descriptors a child started without closing them would inherit: those not close-on-exec (the
// process started with stdio only). System files are left out: libraries hold some for their own use
// without close-on-exec (WebKit's memory monitor in /proc and /sys, Mesa's and OpenSSL's configuration,
// glibc naming a thread through /proc, the sanitizer's maps), and they give a child nothing of ours.
// Sockets, pipes, event descriptors, locks and the files in our own folders count. Children we start
// never get any of them (the process runner closes them), but WebKit's own processes would.
std::vector<std::string> inheritable_descriptors(pid_t pid)
{
    auto proc = "/proc/" + std::to_string(pid);
    // The descriptor's flags, or none once it is closed (a short-lived one).
    auto flags_of = [&](const std::string& fd) -> std::optional<unsigned long> {
        auto info = read_text(proc + "/fdinfo/" + fd);
        auto at = info.find("flags:");
        if (at == std::string::npos)
            return std::nullopt;
        return std::stoul(info.substr(at + 6), nullptr, 8);
    };
    auto system_file = [](const std::string& target) {
        for (const char* dir : {"/proc/", "/sys/", "/usr/", "/etc/", "/dev/"})
            if (target.starts_with(dir))
                return true;
        return false;
    };
    std::vector<std::string> found;
    for (auto& entry : std::filesystem::directory_iterator(proc + "/fdinfo")) {
        auto fd = entry.path().filename().string();
        if (std::stoi(fd) <= 2)
            continue;
        auto flags = flags_of(fd);
        if (!flags || (*flags & O_CLOEXEC))
            continue;
        std::error_code ec;
        auto target = std::filesystem::read_symlink(proc + "/fd/" + fd, ec).string();
        // Looked at twice: the number may have been closed and reused between the two readings.
        if (ec || flags_of(fd) != flags || system_file(target))
            continue;
        found.push_back(fd + " -> " + target);
    }
    return found;
}

// Whether the process has a handler for `sig`: a signal sent before that ends it the default way.
bool catches(pid_t pid, int sig)
{
    auto status = read_text("/proc/" + std::to_string(pid) + "/status");
    auto at = status.find("SigCgt:");
    return at != std::string::npos && (std::stoull(status.substr(at + 7), nullptr, 16) >> (sig - 1)) & 1;
}

} // namespace

TEST_F(AppProcess, starts_and_ends_cleanly_on_each_exit_signal)
{
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        auto app = start("app" + std::to_string(sig));
        ASSERT_TRUE(up(*app)) << app->out() << app->err();
        // Looked at once the whole setup step has run, the windows and their web views included.
        ASSERT_TRUE(eventually([&] { return app->output_has("windows created; mascot at"); })) << app->out();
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
    ASSERT_TRUE(eventually([&] { return catches(listener->pid(), SIGTERM); })) << "no exit-signal handler";
    ASSERT_TRUE(listener->signal(SIGTERM));
    auto ended = listener->wait();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->exit_code, 0) << listener->err();
    app->signal(SIGTERM);
    EXPECT_EQ(app->wait()->exit_code, 0) << app->err();
}

TEST_F(AppProcess, a_child_it_starts_gets_no_descriptor_above_stdio)
{
    // The setup page asks for the hardware profile at once, which runs nvidia-smi through the process
    // runner. This one notes its process id and becomes `sleep`, keeping exactly what it was given.
    auto bin = m_dir / "bin";
    std::filesystem::create_directories(bin);
    auto pid_file = m_dir / "nvidia-smi.pid";
    std::ofstream(bin / "nvidia-smi") << "#!/bin/sh\necho $$ >'" << pid_file.string() << ".tmp'\nmv '" << pid_file.string()
                                      << ".tmp' '" << pid_file.string() << "'\nexec sleep 30\n";
    std::filesystem::permissions(bin / "nvidia-smi", std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    // Besides what GTK, WebKit and their libraries open without close-on-exec, the application holds
    // one such descriptor from its launcher.
    auto app = start("app", {}, {{"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")}}, "9</dev/null");
    ASSERT_TRUE(up(*app)) << app->out() << app->err();
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(pid_file); }, std::chrono::seconds(60))) << app->out();
    auto pid = read_text(pid_file);
    auto child = "/proc/" + pid.substr(0, pid.find('\n'));
    // The shell holds its script open until it has become `sleep`; look only after that.
    ASSERT_TRUE(eventually([&] { return read_text(child + "/comm") == "sleep\n"; })) << "the stand-in never became sleep";
    EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(app->pid()) + "/fd/9"));
    std::set<int> numbers;
    std::string listing;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(child + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
        numbers.insert(std::stoi(it->path().filename().string()));
        listing += it->path().filename().string() + " -> " + std::filesystem::read_symlink(it->path(), ec).string() + "\n";
    }
    ASSERT_FALSE(ec) << "the child ended before it was looked at: " << ec.message();
    EXPECT_EQ(numbers, (std::set<int> {0, 1, 2})) << listing;
    ASSERT_TRUE(app->signal(SIGTERM));
    auto ended = app->wait();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->exit_code, 0) << app->err();
}
