// Whether an X server is still there: an idle connection of its own that makes no requests and is only
// looked at for its end. No X11 type leaks out of here. Thread affinity: the thread that uses it.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "common/result.h"

namespace zuvo::desktop::x11 {

class DisplayWatch {
public:
    // Connects to `display_name` (empty: DISPLAY); fails when no X server answers there, or none within
    // `limit` (a server that takes the connection and never answers: a stopped one).
    static Result<std::unique_ptr<DisplayWatch>> open(const std::string& display_name = {},
                                                      std::chrono::milliseconds limit = std::chrono::seconds(5));
    ~DisplayWatch();
    DisplayWatch(const DisplayWatch&) = delete;
    DisplayWatch& operator=(const DisplayWatch&) = delete;

    // False once the server has closed the connection (it ended or was killed). Never waits.
    bool alive();

private:
    struct Connection;
    explicit DisplayWatch(std::unique_ptr<Connection>);
    std::unique_ptr<Connection> m_connection;
};

} // namespace zuvo::desktop::x11
