// Test support: Xvfb, the typing window and xdotool.
#include "x_session.h"

#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <poll.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zuvo::testing {

namespace {

pid_t spawn_with_pipe(const char* path, char* const argv[], int child_fd, int& parent_end)
{
    int fds[2];
    if (pipe(fds) != 0)
        throw std::runtime_error("pipe");
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int w = fcntl(fds[1], F_DUPFD, 10);
        close(fds[0]);
        close(fds[1]);
        if (child_fd != 1) {
            int null_fd = open("/dev/null", O_RDWR);
            dup2(null_fd, 1);
            dup2(null_fd, 2);
            close(null_fd);
        }
        dup2(w, child_fd);
        close(w);
        execvp(path, argv);
        _exit(127);
    }
    close(fds[1]);
    parent_end = fds[0];
    return pid;
}

std::string read_until_newline(int fd, std::string& buffer, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto nl = buffer.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffer.substr(0, nl);
            buffer.erase(0, nl + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            throw std::runtime_error("timed out waiting for a line; have '" + buffer + "'");
        pollfd p {fd, POLLIN, 0};
        if (poll(&p, 1, int(left.count())) <= 0)
            continue;
        char chunk[256];
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0)
            throw std::runtime_error("the program ended; have '" + buffer + "'");
        buffer.append(chunk, size_t(n));
    }
}

} // namespace

XServer::XServer(const std::vector<std::string>& options)
{
    int fd = -1;
    std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-noreset", "-nolisten", "tcp", "-nolisten", "unix",
                                     "-screen", "0", "640x480x24"};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    m_pid = spawn_with_pipe("Xvfb", argv.data(), 3, fd);
    std::string buffer;
    std::string number = read_until_newline(fd, buffer, std::chrono::seconds(20));
    close(fd);
    m_display = ":" + number;
    setenv("DISPLAY", m_display.c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("XDG_SESSION_TYPE");
}

// The hook's thread keeps its connection for the life of the process, so the server stays until
// the process ends (it is killed with it).
XServer::~XServer() = default;

TextWindow::TextWindow()
{
    char* argv[] = {const_cast<char*>(ZUVO_TEXT_WINDOW), nullptr};
    m_pid = spawn_with_pipe(ZUVO_TEXT_WINDOW, argv, 1, m_out);
    if (next_line() != "ready")
        throw std::runtime_error("the text window did not start");
}

TextWindow::~TextWindow()
{
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
    close(m_out);
}

std::string TextWindow::next_line(std::chrono::milliseconds limit) { return read_until_newline(m_out, m_buffer, limit); }

void xdotool(const std::string& args)
{
    std::string command = "xdotool " + args;
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("xdotool failed: " + command);
}

} // namespace zuvo::testing
