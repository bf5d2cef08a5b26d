// A private Xvfb server for tests: picks a free display number itself (-displayfd), optionally with openbox.
#pragma once

#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>

#include "common/process.h"
#include "support/wait_until.h"

namespace zuvo::test {

class XDisplay {
public:
    // Starts Xvfb on a free display; `with_wm` also starts openbox on it and waits until it manages the screen.
    explicit XDisplay(bool with_wm = false)
    {
        using namespace std::chrono_literals;
        auto xvfb = process::Child::spawn_reading(process::Command("Xvfb", {"-displayfd", "1", "-screen", "0", "1280x800x24",
            "-nolisten", "tcp", "-nolisten", "unix", "-noreset", "+extension", "XTEST"}));
        if (!xvfb.ok())
            return;
        m_xvfb.emplace(std::move(*xvfb));
        auto number = m_xvfb->read_line(20s);
        if (!number || number->empty())
            return;
        m_name = ":" + *number;
        if (with_wm) {
            process::Command openbox("openbox", {"--sm-disable"});
            openbox.env_set["DISPLAY"] = m_name;
            if (auto wm = process::Child::spawn(openbox); wm.ok())
                m_wm.emplace(std::move(*wm));
            // openbox names itself on the root window once it manages the screen.
            wait_until([&] { return sh("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'") == 0; }, 10s, 20ms);
        }
    }
    ~XDisplay()
    {
        stop(m_wm);
        stop(m_xvfb);
    }
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;

    bool ok() const { return !m_name.empty(); }
    const std::string& name() const { return m_name; }

    // Runs a shell command with DISPLAY set to this server; its exit status.
    int sh(const std::string& command) const { return std::system(("DISPLAY=" + m_name + " " + command).c_str()); }

private:
    static void stop(std::optional<process::Child>& child)
    {
        using namespace std::chrono_literals;
        // A graceful end lets the server remove its socket and lock file.
        if (child && child->send_signal(SIGTERM))
            child->wait_for(5s);
        child.reset(); // kills and reaps what is still running
    }

    std::optional<process::Child> m_xvfb;
    std::optional<process::Child> m_wm;
    std::string m_name;
};

} // namespace zuvo::test
