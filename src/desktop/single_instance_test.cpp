/*
 * Exercises the folder checks and the hand-over between two starts with real folders, locks and
 * sockets in a temporary folder. Primary and secondary mostly live in one process: the secondary
 * runs acquire() on a second thread while the test thread pumps the UI loop, since the handler
 * runs only when posted work is processed. The refusal of another user needs a forked child with a
 * changed uid, and so runs as root only. Each test has its own folder, but the environment
 * variables and the log capture belong to the whole process and are reset by the test that sets
 * them.
 */
#include "desktop/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "common/log.h"
#include "desktop/app.h"
#include "support/temp_dir.h"

using namespace zuvo;
using namespace zuvo::desktop;
using namespace std::chrono_literals;

namespace {

class InstanceTest : public ::testing::Test {
protected:
    // Runs the UI loop until `pred` holds or time runs out.
    template<typename Pred>
    bool pump_until(App& app, Pred pred)
    {
        // The five seconds only bound a failing run; a passing one ends as soon as the predicate
        // holds. It is asked once more at the end, so work done in the last round still counts.
        auto end = std::chrono::steady_clock::now() + 5s;
        while (!pred() && std::chrono::steady_clock::now() < end) {
            app.process_pending();
            std::this_thread::sleep_for(5ms);
        }
        return pred();
    }

    zuvo::test::TempDir m_folder {"inst"};
    // Refers into m_folder, so it has to be declared after it.
    const std::filesystem::path& m_base = m_folder.path;
};

// Uses lstat, so a link would show its own mode and not that of its target.
mode_t mode_of(const std::filesystem::path& p)
{
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 0777;
}

} // namespace

TEST_F(InstanceTest, private_folder_is_created_0700_and_checked)
{
    auto made = checked_private_dir(m_base / "run");
    ASSERT_TRUE(made.ok()) << made.error_text();
    EXPECT_EQ(mode_of(m_base / "run"), 0700u);
    EXPECT_TRUE(checked_private_dir(m_base / "run").ok()) << "an existing folder of ours is fine";

    std::filesystem::create_directories(m_base / "open");
    ::chmod((m_base / "open").c_str(), 0755);
    EXPECT_EQ(checked_private_dir(m_base / "open").error_text(), "cannot use " + (m_base / "open").string() + ": others may enter it (mode 755)");

    // The target is the folder that has just passed, so the link itself is the only possible
    // reason for the refusal.
    std::filesystem::create_directory_symlink(m_base / "run", m_base / "link");
    EXPECT_EQ(checked_private_dir(m_base / "link").error_text(), "cannot use " + (m_base / "link").string() + ": it is not a folder");

    // Only root can give a folder away, so this case is left out for other users. The mode is set
    // to 0700 to leave the owner as the only thing wrong.
    if (::getuid() == 0) {
        std::filesystem::create_directories(m_base / "theirs");
        ::chmod((m_base / "theirs").c_str(), 0700);
        ASSERT_EQ(::chown((m_base / "theirs").c_str(), 65534, 65534), 0);
        EXPECT_EQ(checked_private_dir(m_base / "theirs").error_text(), "cannot use " + (m_base / "theirs").string() + ": it belongs to another user");
    }

    // The runtime folder is preferred; without it a folder in the user's own cache folder, never a
    // shared one such as /tmp where another user could make it first.
    ::setenv("XDG_RUNTIME_DIR", m_base.c_str(), 1);
    // m_base exists and is absolute, so the runtime branch is taken. Below, "missing" fails the
    // stat and the cache branch is used.
    EXPECT_EQ(instance_dir().value(), m_base / "com.rudozediziviz.zuvo");
    ::setenv("XDG_RUNTIME_DIR", (m_base / "missing").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (m_base / "cache").c_str(), 1);
    EXPECT_EQ(instance_dir().value(), m_base / "cache/com.rudozediziviz.zuvo/instance");
    EXPECT_EQ(mode_of(m_base / "cache"), 0700u);
    EXPECT_EQ(mode_of(m_base / "cache/com.rudozediziviz.zuvo/instance"), 0700u);
    ::unsetenv("XDG_RUNTIME_DIR");
    ::unsetenv("XDG_CACHE_HOME");
}

TEST_F(InstanceTest, a_folder_too_deep_for_a_socket_address_still_hands_a_start_over)
{
    auto deep = m_base;
    // Each round adds 26 characters, slash included: a base of 30 would stop at 212, well past
    // what sun_path holds.
    while (deep.native().size() < 200)
        deep /= "a-rather-long-folder-name";
    std::filesystem::create_directories(deep);
    auto dir = checked_private_dir(deep / "run").value();
    // Guards the test's own premise: with a shorter path the detour through /proc/self/fd would
    // not be used.
    ASSERT_GT((dir / "instance.sock").native().size(), sizeof(sockaddr_un::sun_path));
    App app;
    std::vector<InstanceMessage> received;
    auto primary = SingleInstance::acquire(app, dir, {}, [&](App&, InstanceMessage m) { received.push_back(std::move(m)); });
    ASSERT_TRUE(primary.ok()) << primary.error_text();
    // The socket was bound under its /proc/self/fd name; finding it by its real path shows both
    // lead to the same folder.
    EXPECT_TRUE(std::filesystem::exists(dir / "instance.sock")) << "the socket is in the folder itself";
    Result<std::unique_ptr<SingleInstance>> second = Error("not run");
    // A secondary does not call its own handler, so nullptr will do.
    std::thread starter([&] { second = SingleInstance::acquire(app, dir, {{"--summon"}, "/"}, nullptr); });
    ASSERT_TRUE(pump_until(app, [&] { return !received.empty(); }));
    starter.join();
    ASSERT_TRUE(second.ok()) << second.error_text();
    EXPECT_EQ((*second)->role(), SingleInstance::Role::Secondary);
    EXPECT_EQ(received[0].args, (std::vector<std::string> {"--summon"}));
}

TEST_F(InstanceTest, a_second_start_hands_its_arguments_to_the_first_on_the_ui_thread)
{
    auto dir = checked_private_dir(m_base / "run").value();
    App app;
    std::vector<InstanceMessage> received;
    bool on_ui = false;
    auto primary = SingleInstance::acquire(app, dir, {}, [&](App& a, InstanceMessage m) {
        // Noted inside the handler, because the thread it runs on is what is being tested.
        on_ui = a.on_ui_thread();
        received.push_back(std::move(m));
    });
    ASSERT_TRUE(primary.ok()) << primary.error_text();
    EXPECT_EQ((*primary)->role(), SingleInstance::Role::Primary);

    // The second start runs on another thread here, as it would in another process.
    Result<std::unique_ptr<SingleInstance>> second = Error("not run");
    // The non-ASCII argument shows that UTF-8 passes through the JSON unchanged.
    std::thread starter([&] { second = SingleInstance::acquire(app, dir, {{"--summon", "caf\xc3\xa9", "x=1"}, "/some/where"}, nullptr); });
    ASSERT_TRUE(pump_until(app, [&] { return !received.empty(); }));
    starter.join();
    ASSERT_TRUE(second.ok()) << second.error_text();
    EXPECT_EQ((*second)->role(), SingleInstance::Role::Secondary);
    EXPECT_TRUE(on_ui);
    EXPECT_EQ(received[0].args, (std::vector<std::string> {"--summon", "café", "x=1"}));
    EXPECT_EQ(received[0].cwd, "/some/where");

    // Once the first one is gone, the next start becomes the primary, whatever its socket left behind.
    second->reset();
    // Destroying the primary releases the lock, without which the next acquire would come out as a
    // secondary.
    primary->reset();
    auto next = SingleInstance::acquire(app, dir, {}, nullptr);
    ASSERT_TRUE(next.ok()) << next.error_text();
    EXPECT_EQ((*next)->role(), SingleInstance::Role::Primary);
}

TEST_F(InstanceTest, refuses_a_peer_of_another_user)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to connect as another user";
    auto dir = m_base / "run";
    // The folder is made directly because acquire() does not check it; this test needs one that
    // others can enter.
    std::filesystem::create_directories(dir);
    App app;
    int calls = 0;
    std::vector<std::string> lines;
    log::set_capture([&](const std::string& line) { lines.push_back(line); });
    auto primary = SingleInstance::acquire(app, dir, {}, [&](App&, InstanceMessage) { ++calls; });
    ASSERT_TRUE(primary.ok());
    // Open the way to the socket so that only the credential check stands between.
    ::chmod(m_base.c_str(), 0755);
    ::chmod(dir.c_str(), 0755);
    ::chmod((dir / "instance.sock").c_str(), 0777);
    // The child leaves through _exit alone, so it does not run the parent's test clean-up a second
    // time.
    pid_t pid = ::fork();
    if (pid == 0) {
        // The group goes first: once the uid is no longer root's, setgid would be refused.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, (dir / "instance.sock").c_str());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            ::_exit(3);
        // A well-formed message, so a refusal cannot be put down to its content. Its length leaves
        // out the closing NUL.
        const char msg[] = R"({"args":["--summon"],"cwd":"/"})";
        (void)::send(fd, msg, sizeof msg - 1, MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        char answer[8];
        ssize_t n = ::recv(fd, answer, sizeof answer, 0);
        ::_exit(n > 0 ? 4 : 0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The child's code tells the failures apart: 2 for the change of user, 3 for the connect, 4
    // for an answer received.
    EXPECT_EQ(WEXITSTATUS(status), 0) << "connected and got no answer";
    ASSERT_TRUE(pump_until(app, [&] {
        for (auto& l : lines)
            if (l.find("refused a start message from another user") != std::string::npos)
                return true;
        return false;
    }));
    // Runs whatever may still be queued, so a handler posted by mistake would be counted before
    // the check.
    app.process_pending();
    EXPECT_EQ(calls, 0);
    // The capture writes to the local `lines`, so it must be removed before that goes out of
    // scope.
    log::set_capture(nullptr);
}
