// Web-view windows as the rest of the program sees them: positions and sizes in physical pixels,
// monitors with their work areas, and the window events. No GTK type appears here.
// Thread affinity: UI thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace zuvo::desktop {

struct Point {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const Point&) const = default;
};

struct Size {
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool operator==(const Size&) const = default;
};

struct Rect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool operator==(const Rect&) const = default;
};

struct Monitor {
    std::string name;
    Rect geometry;   // physical pixels
    Rect work_area;  // physical pixels: the screen minus panels and docks
    double scale = 1.0;
};

struct WindowOptions {
    std::string label;
    std::string title;
    std::string page = "index.html"; // path under our own scheme
    int width = 800;                 // logical pixels
    int height = 600;
    bool resizable = false;
    bool transparent = true;
    bool decorations = false;
    bool always_on_top = true;
    bool skip_taskbar = true;
    bool background_throttling = true;
};

// MoveEnded: a move by the pointer that the page started (window dragging) is over: the button is up
// and the window manager has stopped moving the window.
enum class WindowEventKind { Moved, CloseRequested, Focused, MoveEnded };

struct WindowEvent {
    WindowEventKind kind;
    Point position;       // Moved: the new outer position; MoveEnded: where the window stays
    bool focused = false; // Focused: whether the window now has keyboard focus
    // CloseRequested: set to keep the window (the default is to let it close).
    bool prevent_close = false;
};

class Window {
public:
    virtual ~Window() = default;
    virtual const std::string& label() const = 0;
    virtual Result<Point> outer_position() const = 0;
    virtual Result<Size> outer_size() const = 0;
    virtual Result<bool> is_visible() const = 0;
    // The monitor the window is on; nothing when the system reports none.
    virtual Result<std::optional<Monitor>> current_monitor() const = 0;
    virtual Result<void> set_position(Point) = 0;
    // Gives the window the size it was created with, or less in either direction where that does not
    // fit in `bounds` (physical pixels, such as a work area's); answers the outer size it now has.
    virtual Result<Size> fit_within(Size bounds) = 0;
    virtual Result<void> show() = 0;
    virtual Result<void> hide() = 0;
    virtual Result<void> set_focus() = 0;
    // Replaces the window-event handler.
    virtual void on_event(std::function<void(WindowEvent&)> handler) = 0;
};

class WindowHost {
public:
    virtual ~WindowHost() = default;
    virtual Result<std::shared_ptr<Window>> create_window(const WindowOptions&) = 0;
    // The window labelled `label`, or "window '{}' does not exist".
    virtual Result<std::shared_ptr<Window>> window(const std::string& label) const = 0;
    // Every monitor in the order the system lists them; empty when they cannot be read.
    virtual std::vector<Monitor> monitors() const = 0;
    virtual std::optional<Monitor> primary_monitor() const = 0;
};

inline std::string window_missing(const std::string& label) { return "window '" + label + "' does not exist"; }

// Gives a shown window the keyboard; a hidden one is left as it is.
inline void focus_if_shown(Window& window)
{
    if (auto shown = window.is_visible(); shown.ok() && *shown)
        (void)window.set_focus();
}

} // namespace zuvo::desktop
