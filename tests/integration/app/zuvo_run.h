// Test helpers: a private X server and a zuvo process with its own folders and captured output.
#pragma once

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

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

// An Xvfb on a display number the server picks itself (other test runs share this machine).
class PrivateDisplay {
public:
    PrivateDisplay()
    {
        auto number_file = std::filesystem::temp_directory_path() / ("zuvo-xvfb-" + std::to_string(::getpid()) + "-" + std::to_string(s_count++));
        std::filesystem::remove(number_file);
        auto server = process::Child::spawn(process::Command {"sh", {"-c",
            "exec Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -nolisten unix -noreset 3>\"$0\"", number_file.string()}});
        if (!server.ok())
            return;
        std::string number;
        eventually([&] {
            number = read_text(number_file);
            return number.find('\n') != std::string::npos || server->try_wait().has_value();
        });
        std::filesystem::remove(number_file);
        if (number.find('\n') == std::string::npos || server->try_wait())
            return;
        m_name = ":" + number.substr(0, number.find('\n'));
        m_server.emplace(std::move(server).value());
    }
    ~PrivateDisplay()
    {
        // A graceful end lets the server remove its socket and lock file.
        if (m_server && m_server->send_signal(SIGTERM))
            m_server->wait_for(std::chrono::seconds(5));
    }
    bool ok() const { return m_server.has_value(); }
    const std::string& name() const { return m_name; }

private:
    static inline int s_count = 0;
    std::optional<process::Child> m_server;
    std::string m_name;
};

// One zuvo process: stdout and stderr go to files in `dir`; `redirects` (shell syntax) opens more
// descriptors for it, as a careless launcher would.
class ZuvoRun {
public:
    ZuvoRun(const std::filesystem::path& dir, const std::string& tag, std::vector<std::string> args, std::map<std::string, std::string> env,
        const std::string& redirects = "")
        : m_out(dir / (tag + ".out")), m_err(dir / (tag + ".err"))
    {
        std::string script = "exec \"$0\" \"$@\" >'" + m_out.string() + "' 2>'" + m_err.string() + "' " + redirects;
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
