// Test support: a private Xvfb on a display number the server picks itself, the typing window and xdotool.
#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace zuvo::testing {

// Starts Xvfb (it dies with this process) and points DISPLAY at it.
class XServer {
public:
    // `options`: more Xvfb arguments ("-extension", "XTEST" leaves that extension out).
    explicit XServer(const std::vector<std::string>& options = {});
    ~XServer();
    const std::string& display() const { return m_display; }

private:
    pid_t m_pid = -1;
    std::string m_display;
};

// The focused window that records what reaches it.
class TextWindow {
public:
    TextWindow();
    ~TextWindow();
    // Everything typed so far up to (not including) the next newline; waits for that newline.
    std::string next_line(std::chrono::milliseconds limit = std::chrono::seconds(5));

private:
    pid_t m_pid = -1;
    int m_out = -1;
    std::string m_buffer;
};

// Runs xdotool with these arguments (a command chain such as "keydown y sleep 0.5 keyup y").
void xdotool(const std::string& args);

} // namespace zuvo::testing
