// A private Xvfb server for tests: picks a free display number itself (-displayfd), optionally with openbox.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace zuvo::test {

inline pid_t spawn_program(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {},
    int stdout_fd = -1)
{
    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e)
        env_store.emplace_back(*e);
    for (auto& e : extra_env)
        env_store.push_back(e);
    std::vector<char*> args, envp;
    for (auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& e : env_store)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdout_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

inline void stop_program(pid_t pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 200; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

class XDisplay {
public:
    // Starts Xvfb on a free display; `with_wm` also starts openbox on it.
    explicit XDisplay(bool with_wm = false)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        m_xvfb = spawn_program({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x800x24",
            "-nolisten", "tcp", "-noreset", "+extension", "XTEST"}, {}, -1);
        close(fds[1]);
        std::string number;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        close(fds[0]);
        if (number.empty())
            return;
        m_name = ":" + number;
        if (with_wm) {
            m_wm = spawn_program({"openbox", "--sm-disable"}, {"DISPLAY=" + m_name});
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
    }
    ~XDisplay()
    {
        stop_program(m_wm);
        stop_program(m_xvfb);
    }
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;

    bool ok() const { return !m_name.empty(); }
    const std::string& name() const { return m_name; }

    // Runs a shell command with DISPLAY set to this server; its exit status.
    int sh(const std::string& command) const { return std::system(("DISPLAY=" + m_name + " " + command).c_str()); }

private:
    pid_t m_xvfb = -1;
    pid_t m_wm = -1;
    std::string m_name;
};

} // namespace zuvo::test
