// Test helpers: the stand-in model server as a real process, and a stand-in "installed" server program.
#pragma once

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/clock.h"
#include "common/format.h"
#include "common/process.h"
#include "ollama/client.h"
#include "support/temp_dir.h"

namespace zuvo::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string fake_ollama_js() { return ZUVO_SOURCE_DIR "/tests/fakes/fake_ollama.js"; }

// A loopback port that nobody listened on a moment ago.
inline int free_port()
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

inline void write_file(const fs::path& p, const std::string& text)
{
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

// Whether `pid` is gone for good: neither running nor left as a zombie.
inline bool process_gone(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

inline bool answers(const std::string& base)
{
    auto client = ollama::new_ollama_client(base);
    return client.ok() && ollama::ollama_version(*client).ok();
}

// The stand-in in serve mode on its own port, with a script; ready when constructed.
class FakeServer {
public:
    explicit FakeServer(const std::string& script_json = "{}", int port = free_port())
        : base(zuvo::format("http://127.0.0.1:{}", port))
    {
        write_file(m_dir.path / "script.json", script_json);
        process::Command command("node", {fake_ollama_js(), "serve"});
        command.env_set["OLLAMA_HOST"] = zuvo::format("127.0.0.1:{}", port);
        command.env_set["FAKE_OLLAMA_SCRIPT"] = (m_dir.path / "script.json").string();
        auto child = process::Child::spawn(command);
        if (!child.ok())
            throw std::runtime_error(child.error_text());
        m_child.emplace(std::move(child).value());
        // Readiness through the control route, which leaves the scripted replies unused.
        auto http = ollama::HttpClient::create(1000ms);
        for (int i = 0; i < 200 && !http->get(base + "/__fake/requests", ollama::k_max_tags_answer).ok(); ++i)
            std::this_thread::sleep_for(25ms);
    }
    void stop() { m_child.reset(); }

    std::string base;

private:
    TempDir m_dir;
    std::optional<process::Child> m_child;
};

// An installed server program: notes "pid|arguments|OLLAMA_HOST" of each run, then runs the stand-in.
class ServerProgram {
public:
    explicit ServerProgram(const std::string& script_json = "{}", const fs::path& at = {})
    {
        path = at.empty() ? m_dir.path / "bin/ollama" : at;
        write_file(m_dir.path / "script.json", script_json);
        write_file(path, zuvo::format("#!/bin/sh\necho \"$$|$*|$OLLAMA_HOST\" >> '{}'\nFAKE_OLLAMA_SCRIPT='{}' exec node '{}' \"$@\"\n",
                             runs_file().string(), (m_dir.path / "script.json").string(), fake_ollama_js()));
        fs::permissions(path, fs::perms::owner_all);
    }
    fs::path runs_file() const { return m_dir.path / "runs"; }
    std::vector<std::string> runs() const
    {
        std::vector<std::string> out;
        std::ifstream in(runs_file());
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }
    pid_t last_pid() const
    {
        auto r = runs();
        return r.empty() ? 0 : std::atoi(r.back().c_str());
    }

    fs::path path;

private:
    TempDir m_dir;
};

// Counts every pause as taken but sleeps a twenty-fifth of it: the full 80 pauses pass in 0.8 s.
class QuickClock final : public Clock {
public:
    void sleep_for(std::chrono::milliseconds d) const override
    {
        ++m_sleeps;
        std::this_thread::sleep_for(d / 25);
    }
    // How many sleeps were asked for so far.
    int sleeps() const { return m_sleeps.load(); }

private:
    mutable std::atomic<int> m_sleeps {0};
};

} // namespace zuvo::test
