// Test helper: the fault-injecting download stand-in (download_server.js) as a real process on
// loopback, with a throw-away CA made by make_test_certs.sh. Script format: see the .js file.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/format.h"
#include "common/json.h"
#include "common/process.h"
#include "support/temp_dir.h"

namespace zuvo::test {

class DownloadServer {
public:
    // Starts at once on the given ports (0: the system picks them) and waits until it listens.
    explicit DownloadServer(const std::string& script_json = "{}")
    {
        auto certs = process::run(process::Command(source("make_test_certs.sh"), {dir.string()}));
        if (!certs.ok() || !certs->success())
            throw std::runtime_error("make_test_certs.sh failed");
        set_script(script_json);
        start(0, 0);
    }
    ~DownloadServer()
    {
        m_child.reset();
    }
    DownloadServer(const DownloadServer&) = delete;
    DownloadServer& operator=(const DownloadServer&) = delete;

    static std::string source(const std::string& name) { return std::string(ZUVO_SOURCE_DIR "/tests/fakes/") + name; }

    // Replaces the script; every path starts again at its first answer.
    void set_script(const std::string& json) const
    {
        auto tmp = dir / "script.json.tmp";
        std::ofstream(tmp) << json;
        std::filesystem::rename(tmp, dir / "script.json");
    }

    // The requests as they arrived (logged before any answer), one object each.
    std::vector<Json> requests() const { return log_events("request"); }
    // The ends of the answers ("status", "sent", "aborted"), logged as each one ends.
    std::vector<Json> answers() const { return log_events("answer"); }
    // The Range header of each request to `path` (its query aside) on the HTTPS listener ("" for none).
    std::vector<std::string> ranges(const std::string& path) const
    {
        std::vector<std::string> out;
        for (const auto& r : requests())
            if (r["listener"] == "https" && r["path"].get<std::string>().substr(0, r["path"].get<std::string>().find('?')) == path)
                out.push_back(r["range"].is_null() ? "" : r["range"].get<std::string>());
        return out;
    }
    std::size_t plain_http_requests() const
    {
        std::size_t n = 0;
        for (const auto& r : requests())
            n += r["listener"] == "http";
        return n;
    }

    // SIGKILL, as a crash would; restart() brings it back on the same ports.
    void kill()
    {
        if (m_child)
            m_child->kill_and_reap();
        m_child.reset();
    }
    void restart()
    {
        kill();
        start(https_port, http_port);
    }
    // Whether the process is still there (it kills itself on a "killAfter" answer).
    bool running()
    {
        return m_child && !m_child->try_wait();
    }

    std::string url(const std::string& path) const { return https_base + path; }
    std::string plain_url(const std::string& path) const { return http_base + path; }
    std::filesystem::path ca_file() const { return dir / "ca.pem"; }

private:
    TempDir m_folder {"dl"};

public:
    const std::filesystem::path& dir = m_folder.path;
    std::string https_base, http_base;
    int https_port = 0, http_port = 0;

private:
    std::vector<Json> log_events(const char* event) const
    {
        std::vector<Json> out;
        std::ifstream in(dir / "requests.log");
        for (std::string line; std::getline(in, line);) {
            if (line.empty())
                continue;
            auto j = Json::parse(line, nullptr, false);
            if (!j.is_discarded() && j["event"] == event)
                out.push_back(std::move(j));
        }
        return out;
    }

    void start(int https, int http)
    {
        auto ready = dir / "ready";
        std::filesystem::remove(ready);
        process::Command command("node", {source("download_server.js"), "--script", (dir / "script.json").string(),
                                          "--cert", (dir / "server.pem").string(), "--key", (dir / "server.key").string(),
                                          "--https-port", std::to_string(https), "--http-port", std::to_string(http),
                                          "--log", (dir / "requests.log").string(), "--ready", ready.string()});
        auto child = process::Child::spawn(command);
        if (!child.ok())
            throw std::runtime_error(child.error_text());
        m_child.emplace(std::move(child).value());
        for (int i = 0; i < 1000 && !std::filesystem::exists(ready); ++i) {
            if (m_child->try_wait())
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::ifstream in(ready);
        std::string word;
        in >> word >> https_base >> http_base;
        if (word != "listening")
            throw std::runtime_error("the download stand-in did not start");
        https_port = std::atoi(https_base.substr(https_base.rfind(':') + 1).c_str());
        http_port = std::atoi(http_base.substr(http_base.rfind(':') + 1).c_str());
    }

    std::optional<process::Child> m_child;
};

// The SHA-256 of the stand-in's generated content of `size` bytes from `seed`.
inline std::string generated_digest(std::uint64_t size, int seed)
{
    auto out = process::run(process::Command("node", {DownloadServer::source("download_server.js"), "digest",
                                                      std::to_string(size), std::to_string(seed)}));
    if (!out.ok() || !out->success())
        throw std::runtime_error("digest failed");
    return out->stdout_text.substr(0, 64);
}

} // namespace zuvo::test
