// Test helpers: a private X server and a zuvo process with its own folders and captured output.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "common/process.h"

namespace zuvo::testing {

inline std::string read_text(const std::filesystem::path& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

template<typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(30))
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

// An Xvfb on a display number nobody else uses (other test runs share this machine).
class PrivateDisplay {
public:
    PrivateDisplay()
    {
        int base = 200 + static_cast<int>(::getpid() % 600);
        for (int n = base; n < base + 200 && !m_server; ++n) {
            // Files left by killed servers are no sign of a live one: only a lock naming a live process is
            // (Xvfb clears stale locks and sockets itself).
            if (held_by_live_server("/tmp/.X" + std::to_string(n) + "-lock"))
                continue;
            auto server = process::Child::spawn(process::Command {"Xvfb", {":" + std::to_string(n), "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"}});
            if (!server.ok())
                return;
            auto socket = "/tmp/.X11-unix/X" + std::to_string(n);
            bool up = eventually([&] { return accepts(socket) || server->try_wait().has_value(); }, std::chrono::seconds(30));
            if (up && !server->try_wait()) {
                m_server.emplace(std::move(server).value());
                m_name = ":" + std::to_string(n);
            }
        }
    }
    bool ok() const { return m_server.has_value(); }

    static bool held_by_live_server(const std::string& lock)
    {
        auto text = read_text(lock);
        if (text.empty())
            return false;
        long pid = std::strtol(text.c_str(), nullptr, 10);
        return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
    }

    // Whether a server listens on the socket (a stale file from a killed one refuses).
    static bool accepts(const std::string& path)
    {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        return ok;
    }
    const std::string& name() const { return m_name; }

private:
    std::optional<process::Child> m_server;
    std::string m_name;
};

// One zuvo process: stdout and stderr go to files in `dir`.
class ZuvoRun {
public:
    ZuvoRun(const std::filesystem::path& dir, const std::string& tag, std::vector<std::string> args, std::map<std::string, std::string> env)
        : m_out(dir / (tag + ".out")), m_err(dir / (tag + ".err"))
    {
        std::string script = "exec \"$0\" \"$@\" >'" + m_out.string() + "' 2>'" + m_err.string() + "'";
        process::Command command {"sh", {"-c", script, std::string(ZUVO_BINARY_DIR) + "/zuvo"}};
        for (auto& a : args)
            command.args.push_back(a);
        command.env_set = std::move(env);
        auto child = process::Child::spawn(command);
        if (child.ok())
            m_child.emplace(std::move(child).value());
    }

    bool started() const { return m_child.has_value(); }
    pid_t pid() const { return m_child ? m_child->pid() : -1; }
    std::string out() const { return read_text(m_out); }
    std::string err() const { return read_text(m_err); }
    bool running() { return m_child && !m_child->try_wait(); }
    bool signal(int sig) { return m_child && m_child->send_signal(sig); }
    std::optional<process::Output> wait(std::chrono::milliseconds limit = std::chrono::seconds(60))
    {
        return m_child ? m_child->wait_for(limit) : std::nullopt;
    }
    bool output_has(const std::string& text) const { return out().find(text) != std::string::npos; }

private:
    std::filesystem::path m_out, m_err;
    std::optional<process::Child> m_child;
};

} // namespace zuvo::testing
