// DisplayWatch over xcb, which reports a lost connection as a state instead of ending the process.
#include "desktop/x11_display_watch.h"

#include <poll.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include <xcb/xcb.h>

#include "common/format.h"
#include "common/thread.h"

namespace zuvo::desktop::x11 {

struct DisplayWatch::Connection {
    xcb_connection_t* xcb = nullptr;
    ~Connection()
    {
        if (xcb)
            xcb_disconnect(xcb);
    }
};

DisplayWatch::DisplayWatch(std::unique_ptr<Connection> connection) : m_connection(std::move(connection)) {}

DisplayWatch::~DisplayWatch() = default;

Result<std::unique_ptr<DisplayWatch>> DisplayWatch::open(const std::string& display_name, std::chrono::milliseconds limit)
{
    // xcb_connect waits for the server's answer without a limit: it runs on a thread of its own, which is
    // left behind when the answer does not come in time and closes what it got once it does.
    struct Attempt {
        std::mutex mutex;
        std::condition_variable answered;
        bool done = false;
        bool abandoned = false;
        xcb_connection_t* xcb = nullptr;
    };
    auto attempt = std::make_shared<Attempt>();
    try {
        start_named("zuvo-x-connect", [attempt, display_name](std::stop_token) {
            xcb_connection_t* xcb = xcb_connect(display_name.empty() ? nullptr : display_name.c_str(), nullptr);
            std::lock_guard lock(attempt->mutex);
            if (attempt->abandoned) {
                xcb_disconnect(xcb);
                return;
            }
            attempt->xcb = xcb;
            attempt->done = true;
            attempt->answered.notify_all();
        }).detach(); // abandoned after the limit: see above
    } catch (const std::system_error& e) {
        return Error(format("cannot connect to the X server: {}", e.what()));
    }
    std::unique_lock lock(attempt->mutex);
    if (!attempt->answered.wait_for(lock, limit, [&] { return attempt->done; })) {
        attempt->abandoned = true;
        return Error(format("the X server took the connection and did not answer within {} ms", limit.count()));
    }
    auto connection = std::make_unique<Connection>();
    connection->xcb = attempt->xcb;
    // xcb_connect never answers null: a failed connection is one in an error state.
    if (int error = xcb_connection_has_error(connection->xcb))
        return Error(format("no X server answers (xcb connection error {})", error));
    return std::unique_ptr<DisplayWatch>(new DisplayWatch(std::move(connection)));
}

bool DisplayWatch::alive()
{
    xcb_connection_t* c = m_connection->xcb;
    if (xcb_connection_has_error(c))
        return false;
    pollfd fd {xcb_get_file_descriptor(c), POLLIN | POLLRDHUP, 0};
    if (::poll(&fd, 1, 0) <= 0)
        return true; // nothing happened (or the look itself failed: it says nothing about the server)
    // Events the server sends every client (a keymap change) are read and dropped, so that they never
    // pile up; reading is also what notices the end of the stream.
    while (xcb_generic_event_t* event = xcb_poll_for_event(c))
        std::free(event);
    return !xcb_connection_has_error(c) && !(fd.revents & (POLLHUP | POLLERR | POLLRDHUP));
}

} // namespace zuvo::desktop::x11
