// Window operations and events over GTK, window dragging, file drops, and the built-in page facilities.
#include "desktop/web_host_impl.h"

#include <algorithm>
#include <cmath>


#include "common/log.h"
#include "common/unicode.h"

// Last: X11 headers define macros such as None and Status.
#include <X11/extensions/XInput2.h>
#include <gdk/gdkx.h>

namespace zuvo::desktop {

namespace {

constexpr const char* k_target = "app_lib::windows";

int floor_div(std::int32_t value, int scale)
{
    return static_cast<int>(std::floor(static_cast<double>(value) / scale));
}

void dispatch(ViewRecord& record, WindowEvent& event)
{
    if (!record.handler)
        return;
    try {
        record.handler(event);
    } catch (const std::exception& e) {
        log::error(k_target, "window event handler of {} failed: {}", record.label, e.what());
    }
}

// GTK's own answer for a shown window comes from the frame extents the window manager publishes
// and otherwise from values cached from configure events, which read (0, 0) while the window
// manager is still taking the window in. A window without a frame is where its own origin is, and
// that the X server answers exactly.
Point current_position(const ViewRecord& record)
{
    int x = 0, y = 0;
    GdkWindow* gdk = gtk_widget_get_window(record.window.get());
    if (gdk && gtk_widget_get_mapped(record.window.get()) && !gtk_window_get_decorated(GTK_WINDOW(record.window.get())))
        gdk_window_get_origin(gdk, &x, &y);
    else
        gtk_window_get_position(GTK_WINDOW(record.window.get()), &x, &y);
    int scale = record.scale();
    return {x * scale, y * scale};
}

// Whether the window manager has put the window into a frame of its own.
bool in_a_frame(GdkWindow* gdk)
{
    if (!GDK_IS_X11_WINDOW(gdk))
        return false;
    Display* display = GDK_WINDOW_XDISPLAY(gdk);
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    gdk_x11_display_error_trap_push(gdk_window_get_display(gdk));
    Status ok = XQueryTree(display, GDK_WINDOW_XID(gdk), &root, &parent, &children, &count);
    gdk_x11_display_error_trap_pop_ignored(gdk_window_get_display(gdk));
    if (children)
        XFree(children);
    return ok && parent != root;
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* configure, gpointer data)
{
    auto& record = *static_cast<ViewRecord*>(data);
    if (configure->width == record.logical_size.width && configure->height == record.logical_size.height)
        record.resize_pending = false;
    if (!gtk_widget_get_mapped(record.window.get()))
        return FALSE;
    // A framed window learns its moves from the window manager's own (synthetic) configure events;
    // real ones come while the manager takes the window into its frame, which may still stand at
    // (0, 0) then, and they tell nothing about where the window is.
    if (!configure->send_event && in_a_frame(configure->window))
        return FALSE;
    Point now = current_position(record);
    if (record.last_position && *record.last_position == now)
        return FALSE;
    record.last_position = now;
    record.move_drag.last_move_us = g_get_monotonic_time();
    WindowEvent event {WindowEventKind::Moved, now};
    dispatch(record, event);
    return FALSE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data)
{
    auto& record = *static_cast<ViewRecord*>(data);
    WindowEvent event {WindowEventKind::CloseRequested, {}};
    dispatch(record, event);
    return event.prevent_close ? TRUE : FALSE;
}

void hand_key_releases(ViewRecord& record);

gboolean on_focus(GtkWidget*, GdkEventFocus* focus, gpointer data)
{
    auto& record = *static_cast<ViewRecord*>(data);
    // The keys still down come up in the window that took the keyboard (a dialog, another program);
    // a grab's moment takes none of them (its focus-out never gets here).
    if (!focus->in)
        hand_key_releases(record);
    WindowEvent event {WindowEventKind::Focused, {}};
    event.focused = focus->in != 0;
    dispatch(record, event);
    return FALSE;
}

// A key grab (the Hold-Y tap's at every Y press, a shortcut's, a menu's) takes the keyboard for a
// moment; X tells the focused window with a focus-out in a grab's mode, which GDK passes on as a
// leave. It is none: the window keeps the keyboard through it and its page sees nothing. A focus
// that moves while a grab lasts (to another program, or off a window that hides) comes "while
// grabbed", which GDK ignores; here it is the leave it is. Core and XInput 2 events alike.
GdkFilterReturn filter_grab_focus_out(GdkXEvent* native, GdkEvent*, gpointer data)
{
    auto* xevent = static_cast<XEvent*>(native);
    int* mode = nullptr;
    bool grab = false;
    if (xevent->type == FocusOut) {
        mode = &xevent->xfocus.mode;
        grab = *mode == NotifyGrab;
    } else if (xevent->type == GenericEvent && xevent->xcookie.extension == GPOINTER_TO_INT(data) && xevent->xcookie.data
               && xevent->xcookie.evtype == XI_FocusOut) {
        mode = &static_cast<XIFocusOutEvent*>(xevent->xcookie.data)->mode;
        grab = *mode == XINotifyGrab || *mode == XINotifyPassiveGrab;
    }
    if (grab)
        return GDK_FILTER_REMOVE;
    if (mode && *mode == NotifyWhileGrabbed) // XINotifyWhileGrabbed has the same value
        *mode = NotifyNormal;
    return GDK_FILTER_CONTINUE;
}

void on_destroy(GtkWidget*, gpointer data)
{
    // Windows are never destroyed while the host lives; only at exit does this happen.
    static_cast<ViewRecord*>(data)->handler = nullptr;
}

// --- Window dragging ---------------------------------------------------------------------------

// The window manager moves the window and tells us nothing when it stops: the move is over once no
// pointer button is held and no move has come for a moment (the manager may still be applying the
// last motions it had when the button went up).
constexpr guint k_move_drag_poll_ms = 50;
constexpr gint64 k_move_drag_quiet_us = 150'000;

bool pointer_buttons_held(const ViewRecord& record)
{
    GdkWindow* gdk = gtk_widget_get_window(record.window.get());
    if (!gdk)
        return false;
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer)
        return false;
    GdkModifierType mask {};
    gdk_window_get_device_position(gdk, pointer, nullptr, nullptr, &mask);
    constexpr unsigned buttons = GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK | GDK_BUTTON4_MASK | GDK_BUTTON5_MASK;
    return (mask & buttons) != 0;
}

gboolean check_move_drag_end(gpointer data)
{
    auto& record = *static_cast<ViewRecord*>(data);
    auto& drag = record.move_drag;
    gint64 now = g_get_monotonic_time();
    if (pointer_buttons_held(record)) {
        drag.released_us = 0;
        return G_SOURCE_CONTINUE;
    }
    hand_owed_release(record);
    if (!drag.released_us)
        drag.released_us = now;
    if (now - drag.released_us < k_move_drag_quiet_us || now - drag.last_move_us < k_move_drag_quiet_us)
        return G_SOURCE_CONTINUE;
    drag.watch = 0;
    WindowEvent event {WindowEventKind::MoveEnded, current_position(record)};
    dispatch(record, event);
    return G_SOURCE_REMOVE;
}

void watch_move_drag(ViewRecord& record)
{
    record.move_drag.released_us = 0;
    record.release_owed = record.button_down;
    if (!record.move_drag.watch)
        record.move_drag.watch = g_timeout_add(k_move_drag_poll_ms, check_move_drag_end, &record);
}

} // namespace

void hand_owed_release(ViewRecord& record)
{
    if (!record.release_owed || !record.last_press || !record.view)
        return;
    record.release_owed = false;
    record.button_down = false;
    GdkEvent* release = gdk_event_copy(record.last_press);
    auto& button = release->button;
    button.type = GDK_BUTTON_RELEASE;
    // Where the pointer is now, over the window that took the press (it moved with the window).
    GdkDevice* device = gdk_event_get_device(release);
    if (device && button.window) {
        GdkModifierType mask {};
        gdk_window_get_device_position_double(button.window, device, &button.x, &button.y, &mask);
        gdk_device_get_position_double(device, nullptr, &button.x_root, &button.y_root);
    }
    // As X reports a release: the state still holds the button that goes up.
    if (button.button >= 1 && button.button <= 5)
        button.state = static_cast<GdkModifierType>(button.state | (GDK_BUTTON1_MASK << (button.button - 1)));
    // The toplevel listens to property changes, which the server-time query needs.
    GdkWindow* toplevel = gtk_widget_get_window(record.window.get());
    button.time = toplevel && GDK_IS_X11_WINDOW(toplevel) ? gdk_x11_get_server_time(toplevel) : GDK_CURRENT_TIME;
    gtk_widget_event(GTK_WIDGET(record.view), release);
    gdk_event_free(release);
}

namespace {

// --- Keys ------------------------------------------------------------------------------------------

bool same_key(const EventCopy& press, const GdkEventKey* key) { return press->key.hardware_keycode == key->hardware_keycode; }

gboolean on_key_press(GtkWidget*, GdkEventKey* key, gpointer data)
{
    auto& keys = static_cast<ViewRecord*>(data)->keys_down;
    // Auto-repeat sends more presses of a key that is down: its first press is the one kept.
    if (std::none_of(keys.begin(), keys.end(), [key](const EventCopy& press) { return same_key(press, key); }))
        keys.emplace_back(gdk_event_copy(reinterpret_cast<GdkEvent*>(key)));
    return FALSE;
}

gboolean on_key_release(GtkWidget*, GdkEventKey* key, gpointer data)
{
    auto& keys = static_cast<ViewRecord*>(data)->keys_down;
    std::erase_if(keys, [key](const EventCopy& press) { return same_key(press, key); });
    return FALSE;
}

// The releases of the keys still down, handed to the view before its window goes: once hidden, the
// window never sees those keys come up.
void hand_key_releases(ViewRecord& record)
{
    std::vector<EventCopy> keys = std::move(record.keys_down);
    record.keys_down.clear();
    if (!record.view)
        return;
    for (EventCopy& release : keys) {
        release->key.type = GDK_KEY_RELEASE;
        release->key.time = GDK_CURRENT_TIME;
        gtk_widget_event(GTK_WIDGET(record.view), release.get());
    }
}

// --- File drops ----------------------------------------------------------------------------------

void emit_drop_event(ViewRecord& record, const char* name, const DroppedFiles* files)
{
    OrderedJson payload = OrderedJson::object();
    if (files) {
        payload["paths"] = files->paths;
        if (!files->refused.empty())
            payload["refused"] = files->refused;
    }
    if (std::string_view(name) != "zuvo://drag-leave")
        payload["position"] = {{"x", record.drop.position.x}, {"y", record.drop.position.y}};
    record.host->app.emit_to(record.label, name, dump(payload));
}

gboolean on_drag_motion(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer data)
{
    auto& record = *static_cast<ViewRecord*>(data);
    int scale = record.scale();
    record.drop.position = {x * scale, y * scale};
    record.drop.leave_pending = false;
    if (record.drop.phase == DropState::Phase::Idle)
        record.drop.phase = DropState::Phase::Entering; // the paths come with the data WebKit asks for
    else if (record.drop.phase == DropState::Phase::Inside)
        emit_drop_event(record, "zuvo://drag-over", nullptr);
    return FALSE;
}

gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer data)
{
    auto& record = *static_cast<ViewRecord*>(data);
    int scale = record.scale();
    record.drop.position = {x * scale, y * scale};
    record.drop.leave_pending = false;
    if (record.drop.phase == DropState::Phase::Inside) {
        // WebKit keeps the data it fetched on entry and asks for none now.
        record.drop.phase = DropState::Phase::Idle;
        emit_drop_event(record, "zuvo://drag-drop", &record.drop.files);
    } else {
        record.drop.phase = DropState::Phase::Dropping;
    }
    return FALSE;
}

void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data)
{
    auto* record = static_cast<ViewRecord*>(data);
    if (record->drop.phase == DropState::Phase::Idle)
        return;
    // GTK sends a leave just before every drop; only a leave that no drop follows counts.
    record->drop.leave_pending = true;
    if (record->drop.leave_source)
        return;
    record->drop.leave_source = g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, [](gpointer p) -> gboolean {
        auto* r = static_cast<ViewRecord*>(p);
        r->drop.leave_source = 0;
        if (r->drop.leave_pending && r->drop.phase != DropState::Phase::Dropping && r->drop.phase != DropState::Phase::Idle) {
            r->drop.leave_pending = false;
            bool announced = r->drop.phase == DropState::Phase::Inside;
            r->drop.phase = DropState::Phase::Idle;
            if (announced)
                emit_drop_event(*r, "zuvo://drag-leave", nullptr);
        }
        return G_SOURCE_REMOVE;
    }, record, nullptr);
}

// The local paths of the dropped files. A file that is not on this computer (another scheme or host) or
// whose path is not UTF-8 (it would not come back from the page as the same path) is refused, with why.
DroppedFiles files_of(GtkSelectionData* selection)
{
    DroppedFiles files;
    g_auto(GStrv) uris = gtk_selection_data_get_uris(selection);
    for (char** uri = uris; uri && *uri; ++uri) {
        g_autofree char* path = g_filename_from_uri(*uri, nullptr, nullptr);
        if (!path)
            files.refused.emplace_back("not-local");
        else if (!unicode::is_valid_utf8(path))
            files.refused.emplace_back("name-not-utf8");
        else
            files.paths.emplace_back(path);
    }
    return files;
}

void on_drag_data_received(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* selection, guint, guint, gpointer data)
{
    auto& record = *static_cast<ViewRecord*>(data);
    if (!selection || gtk_selection_data_get_length(selection) < 0)
        return;
    GdkAtom target = gtk_selection_data_get_target(selection);
    g_autofree char* name = gdk_atom_name(target);
    if (!name || std::string_view(name) != "text/uri-list")
        return;
    auto files = files_of(selection);
    if (record.drop.phase == DropState::Phase::Entering) {
        record.drop.phase = DropState::Phase::Inside;
        record.drop.files = files;
        emit_drop_event(record, "zuvo://drag-enter", &files);
    } else if (record.drop.phase == DropState::Phase::Dropping) {
        record.drop.phase = DropState::Phase::Idle;
        emit_drop_event(record, "zuvo://drag-drop", &files);
    }
}

// --- Facilities ----------------------------------------------------------------------------------

ViewRecord* record_of_call(const Call& call) { return static_cast<ViewRecord*>(call.view.get()); }

Result<std::string> string_member(const Call& call, const char* key)
{
    if (!std::holds_alternative<OrderedJson>(call.payload))
        return Error(zuvo::format("{} expects a JSON object", call.command));
    const auto& payload = std::get<OrderedJson>(call.payload);
    if (!payload.is_object() || !payload.contains(key) || !payload[key].is_string())
        return Error(zuvo::format("{} needs the text {}", call.command, key));
    return payload[key].get<std::string>();
}

// The payload of a page's event, re-encoded so that other pages only ever receive JSON.
std::string payload_text(const Call& call)
{
    const auto& payload = std::get<OrderedJson>(call.payload);
    auto it = payload.find("payload");
    return it == payload.end() ? "null" : dump(*it);
}

} // namespace

Result<Point> GtkWebWindow::outer_position() const { return current_position(*m_record); }

Result<Size> GtkWebWindow::outer_size() const
{
    int scale = m_record->scale();
    GdkWindow* gdk = gtk_widget_get_window(m_record->window.get());
    // Until the resize we asked for has come, the window's own extents still give the old size.
    if (gdk && gtk_widget_get_mapped(m_record->window.get()) && !m_record->resize_pending) {
        GdkRectangle frame;
        gdk_window_get_frame_extents(gdk, &frame);
        return Size {frame.width * scale, frame.height * scale};
    }
    return Size {m_record->logical_size.width * scale, m_record->logical_size.height * scale};
}

Result<bool> GtkWebWindow::is_visible() const { return gtk_widget_get_visible(m_record->window.get()) != FALSE; }

Result<std::optional<Monitor>> GtkWebWindow::current_monitor() const
{
    GdkDisplay* display = gtk_widget_get_display(m_record->window.get());
    GdkWindow* gdk = gtk_widget_get_window(m_record->window.get());
    GdkMonitor* monitor = nullptr;
    if (display && gdk)
        monitor = gdk_display_get_monitor_at_window(display, gdk);
    if (!monitor)
        return std::optional<Monitor> {};
    return std::optional<Monitor> {monitor_of(monitor)};
}

Result<void> GtkWebWindow::set_position(Point p)
{
    int scale = m_record->scale();
    int x = floor_div(p.x, scale), y = floor_div(p.y, scale);
    gtk_window_move(GTK_WINDOW(m_record->window.get()), x, y);
    // A hidden window is placed, not moved: showing it there reports no move (so the mascot's
    // start-up place is not stored as if the user had put it there).
    if (!gtk_widget_get_mapped(m_record->window.get()))
        m_record->last_position = Point {x * scale, y * scale};
    return success();
}

Result<Size> GtkWebWindow::fit_within(Size bounds)
{
    int scale = m_record->scale();
    // Whole logical pixels, at least one: the window's size is set in those.
    auto fit = [scale](int created, int bound) { return std::max(1, std::min(created, bound / scale)); };
    Size logical {fit(m_record->created_size.width, bounds.width), fit(m_record->created_size.height, bounds.height)};
    if (logical != m_record->logical_size) {
        m_record->logical_size = logical;
        m_record->resize_pending = gtk_widget_get_mapped(m_record->window.get()) != FALSE;
        // The view's size request is what holds a window that the user cannot resize at its size.
        gtk_widget_set_size_request(GTK_WIDGET(m_record->view), logical.width, logical.height);
        gtk_window_resize(GTK_WINDOW(m_record->window.get()), logical.width, logical.height);
    }
    return outer_size();
}

Result<void> GtkWebWindow::show()
{
    gtk_widget_show(m_record->window.get());
    return success();
}

Result<void> GtkWebWindow::hide()
{
    hand_key_releases(*m_record);
    gtk_widget_hide(m_record->window.get());
    return success();
}

Result<void> GtkWebWindow::set_focus()
{
    GtkWindow* window = GTK_WINDOW(m_record->window.get());
    GdkWindow* gdk = gtk_widget_get_window(m_record->window.get());
    // A real server time lets the window manager grant focus to a window that did not get input.
    guint32 time = gdk && GDK_IS_X11_WINDOW(gdk) ? gdk_x11_get_server_time(gdk) : GDK_CURRENT_TIME;
    gtk_window_present_with_time(window, time);
    return success();
}

void connect_window_signals(const std::shared_ptr<ViewRecord>& record)
{
    GtkWidget* win = record->window.get();
    ViewRecord* data = record.get();
    g_signal_connect(win, "configure-event", G_CALLBACK(on_configure), data);
    g_signal_connect(win, "delete-event", G_CALLBACK(on_delete), data);
    g_signal_connect(win, "focus-in-event", G_CALLBACK(on_focus), data);
    g_signal_connect(win, "focus-out-event", G_CALLBACK(on_focus), data);
    g_signal_connect(win, "destroy", G_CALLBACK(on_destroy), data);
    GtkWidget* view = GTK_WIDGET(record->view);
    g_signal_connect(view, "key-press-event", G_CALLBACK(on_key_press), data);
    g_signal_connect(view, "key-release-event", G_CALLBACK(on_key_release), data);
    g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), data);
    g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), data);
    g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), data);
    g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), data);
}

void keep_focus_through_grabs(GtkWidget* window)
{
    GdkWindow* gdk = gtk_widget_get_window(window);
    if (!gdk || !GDK_IS_X11_WINDOW(gdk))
        return;
    int opcode = 0, first_event = 0, first_error = 0;
    if (!XQueryExtension(GDK_WINDOW_XDISPLAY(gdk), "XInputExtension", &opcode, &first_event, &first_error))
        opcode = -1; // no XInput events come, only core ones
    gdk_window_add_filter(gdk, filter_grab_focus_out, GINT_TO_POINTER(opcode));
}

void add_window_facilities(WebHost::Impl& host)
{
    App& app = host.app;
    const AppContext& context = *host.context;

    host.router.add_facility("event|emit", [&app](Call call, Responder respond) {
        auto event = string_member(call, "event");
        if (!event.ok())
            return respond(Answer::failure_text(event.error_text()));
        app.emit(*event, payload_text(call));
        respond(Answer::success(nullptr));
    });
    host.router.add_facility("event|emit_to", [&app](Call call, Responder respond) {
        auto event = string_member(call, "event");
        auto target = string_member(call, "target");
        if (!event.ok() || !target.ok())
            return respond(Answer::failure_text(event.ok() ? target.error_text() : event.error_text()));
        app.emit_to(*target, *event, payload_text(call));
        respond(Answer::success(nullptr));
    });
    host.router.add_facility("window|start_dragging", [](Call call, Responder respond) {
        ViewRecord* record = record_of_call(call);
        if (!record || !record->last_press)
            return respond(Answer::failure_text("no button press to drag with"));
        // A quick flick asks only once its button is up: the window manager would then move the
        // window until the next click, and take that click.
        if (!record->button_down || !pointer_buttons_held(*record))
            return respond(Answer::failure_text("the button is up: nothing to drag"));
        const auto& press = record->last_press->button;
        gtk_window_begin_move_drag(GTK_WINDOW(record->window.get()), static_cast<gint>(press.button),
            static_cast<gint>(press.x_root), static_cast<gint>(press.y_root), press.time);
        watch_move_drag(*record);
        respond(Answer::success(nullptr));
    });
    host.router.add_facility("app|version", [&context](Call, Responder respond) { respond(Answer::success(context.version)); });
}

} // namespace zuvo::desktop
