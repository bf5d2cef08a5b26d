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
#include "support/wait_until.h"

namespace zuvo::testing {

// The file's text; a /proc file whose descriptor or process goes away while it is read reads as nothing
// (the failed read throws from the stream buffer).
inline std::string read_text(const std::filesystem::path& path)
{
    std::ifstream in(path);
    try {
        return std::string(std::istreambuf_iterator<char>(in), {});
    } catch (const std::ios_base::failure&) {
        return {};
    }
}

// Waits for `pred`; the real application is slow to start on a busy machine.
template<typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(30))
{
    return test::wait_until(pred, limit, std::chrono::milliseconds(10));
}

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
