// DisplayWatch over xcb, which reports a lost connection as a state instead of ending the process.
#include "desktop/x11_display_watch.h"

#include <poll.h>

#include <cstdlib>

#include <xcb/xcb.h>

#include "common/format.h"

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

Result<std::unique_ptr<DisplayWatch>> DisplayWatch::open(const std::string& display_name)
{
    auto connection = std::make_unique<Connection>();
    connection->xcb = xcb_connect(display_name.empty() ? nullptr : display_name.c_str(), nullptr);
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
