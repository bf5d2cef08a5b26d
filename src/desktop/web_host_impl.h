// Internals shared by the web host's source files: one record per window and view.
// Thread affinity: UI thread only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/file_io.h"
#include "desktop/gobject_ptr.h"
#include "desktop/webkit_compat.h"
#include "desktop/web_host.h"

namespace zuvo::desktop {

// The files a drag carries: their local paths, and why each of the others cannot be read, in their order.
struct DroppedFiles {
    std::vector<std::string> paths;
    std::vector<std::string> refused;
};

struct DropState {
    enum class Phase { Idle, Entering, Inside, Dropping };
    Phase phase = Phase::Idle;
    Point position;
    DroppedFiles files; // what this drag carries, learnt when it entered
    bool leave_pending = false;
    guint leave_source = 0; // the idle check of a leave, while one is pending
};

// A window move by the pointer (window dragging), from its start until its end is reported.
struct MoveDragState {
    guint watch = 0;          // the poll that waits for the end
    gint64 last_move_us = 0;  // monotonic time of the last move of the window
    gint64 released_us = 0;   // when the buttons were first seen up, or 0
};

struct GdkEventFree {
    void operator()(GdkEvent* event) const { gdk_event_free(event); }
};
using EventCopy = std::unique_ptr<GdkEvent, GdkEventFree>;

struct ViewRecord {
    std::string label;
    GObjectPtr<GtkWidget> window;    // the GtkWindow
    WebKitWebView* view = nullptr;   // owned by the window
    GdkEvent* last_press = nullptr;  // copy of the last button press on the view
    bool button_down = false;        // that press's release has not reached the view yet
    // The view saw that press but will see no release: the window manager (a window move) or a menu
    // took the pointer, and the button goes up in their hands.
    bool release_owed = false;
    // Key presses the view saw without their release, one per key. A window hidden by a press never
    // sees that key come up, and WebKit would take the key's next press for auto-repeat.
    std::vector<EventCopy> keys_down;
    Size created_size;               // logical, as the options gave it
    Size logical_size;               // logical, what the window is given now
    bool resize_pending = false;     // a shown window asked for logical_size and has not got it yet
    std::optional<Point> last_position; // physical, for telling moves from other configures
    std::function<void(WindowEvent&)> handler;
    DropState drop;
    MoveDragState move_drag;
    WebHost::Impl* host = nullptr;

    ~ViewRecord();
    int scale() const;
};

class GtkWebWindow final : public Window {
public:
    explicit GtkWebWindow(std::shared_ptr<ViewRecord> record) : m_record(std::move(record)) {}
    const std::string& label() const override { return m_record->label; }
    Result<Point> outer_position() const override;
    Result<Size> outer_size() const override;
    Result<bool> is_visible() const override;
    Result<std::optional<Monitor>> current_monitor() const override;
    Result<void> set_position(Point) override;
    Result<Size> fit_within(Size bounds) override;
    Result<void> show() override;
    Result<void> hide() override;
    Result<void> set_focus() override;
    void on_event(std::function<void(WindowEvent&)> handler) override { m_record->handler = std::move(handler); }

    const std::shared_ptr<ViewRecord>& record() const { return m_record; }

private:
    std::shared_ptr<ViewRecord> m_record;
};

struct WebHost::Impl {
    App& app;
    std::shared_ptr<const AppContext> context;
    Router router;
    GObjectPtr<WebKitWebContext> web_context;
    GObjectPtr<WebKitSettings> settings;
    bool automation = false;
    std::vector<std::shared_ptr<GtkWebWindow>> windows; // in creation order
    std::size_t automation_handed = 0;                  // views given to the automation session
    std::vector<UniqueFd> data_folders;                 // held open for WebKit, which reaches them through /proc

    Impl(App& a, std::shared_ptr<const AppContext> c) : app(a), context(std::move(c)), router(a, *context) {}
    std::shared_ptr<ViewRecord> record_of(WebKitWebView* view) const;
};

// Physical pixels from GDK's and back.
Monitor monitor_of(GdkMonitor* monitor);

// Window signals, drags and drops (web_window.cpp).
void connect_window_signals(const std::shared_ptr<ViewRecord>& record);
void add_window_facilities(WebHost::Impl& host);
// Keeps the keyboard with a realized window through key grabs: only a focus that moves is a leave.
void keep_focus_through_grabs(GtkWidget* window);
// Hands the view the release of the press that began a window move or opened a menu, if it is still owed.
void hand_owed_release(ViewRecord& record);

} // namespace zuvo::desktop
