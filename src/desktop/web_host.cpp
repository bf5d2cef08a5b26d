// WebHost over WebKitGTK: the shared web context, our asset scheme, the script-message bridge,
// the raw-byte route, event delivery, the navigation lock and the automation hand-over.
#include "desktop/web_host.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libsoup/soup.h>

#include "common/app_paths.h"
#include "common/file_io.h"
#include "common/format.h"
#include "common/log.h"
#include "common/test_endpoints.h"
#include "common/unicode.h"
#include "desktop/gtk_view.h"
#include "desktop/tray.h"
#include "desktop/web_host_impl.h"

// Last: X11 headers define macros such as None and Status.
#include <gdk/gdkx.h>

namespace zuvo::desktop {

namespace {

constexpr const char* k_target = "app_lib::windows";
constexpr const char* k_message_channel = "zuvo";
constexpr std::string_view k_ipc_path = "/ipc/";

// Our own URIs are zuvo://localhost/<path>; anything else has no path here.
std::optional<std::string> own_path(std::string_view uri)
{
    if (!is_own_page(uri))
        return std::nullopt;
    auto path = uri.substr(std::strlen(k_page_origin));
    auto cut = path.find_first_of("?#");
    if (cut != std::string_view::npos)
        path = path.substr(0, cut);
    return std::string(path);
}

std::string percent_decode(std::string_view text)
{
    g_autofree char* decoded = g_uri_unescape_string(std::string(text).c_str(), nullptr);
    return decoded ? std::string(decoded) : std::string();
}

bool view_shows_own_page(WebKitWebView* view)
{
    const char* uri = webkit_web_view_get_uri(view);
    return uri && is_own_page(uri);
}

void finish_with_bytes(WebKitURISchemeRequest* request, int status, std::string_view mime, std::string body,
    const std::string* csp)
{
    auto* held = new std::string(std::move(body));
    g_autoptr(GBytes) bytes = g_bytes_new_with_free_func(held->data(), held->size(),
        [](gpointer p) { delete static_cast<std::string*>(p); }, held);
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(held->size())));
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), nullptr);
    std::string type(mime);
    webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    if (csp)
        soup_message_headers_append(headers, "Content-Security-Policy", csp->c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// A raw-byte call whose body is read in pieces on the main loop, so that a very large body neither
// blocks the windows nor lands in memory whole: the first k_raw_body_keep bytes are kept, the rest
// only counted. A body that cannot be read to its end is an error, never a shorter body.
struct BodyRead {
    WebHost::Impl* host = nullptr;
    GObjectPtr<WebKitURISchemeRequest> request;
    GObjectPtr<GInputStream> stream;
    Caller caller;
    std::string command;
    RawBody body;
    char buffer[64 * 1024];
};

void answer_ipc(WebKitURISchemeRequest* request, const Answer& answer)
{
    finish_with_bytes(request, 200, "application/json", envelope(answer), nullptr);
}

void route_body(std::unique_ptr<BodyRead> read)
{
    // The answer runs on the UI thread and drops the request there.
    read->host->router.route(read->caller, std::move(read->command), std::move(read->body),
        [request = read->request](Answer answer) mutable {
            answer_ipc(request.get(), answer);
            request.reset();
        });
}

void read_next_piece(std::unique_ptr<BodyRead> read);

void on_body_piece(GObject*, GAsyncResult* result, gpointer data)
{
    std::unique_ptr<BodyRead> read(static_cast<BodyRead*>(data));
    g_autoptr(GError) error = nullptr;
    gssize n = g_input_stream_read_finish(read->stream.get(), result, &error);
    try {
        if (n < 0) {
            answer_ipc(read->request.get(), Answer::failure_text(gerror_to_error("cannot read the request body", error).text));
            return;
        }
        if (n == 0) {
            route_body(std::move(read));
            return;
        }
        auto got = static_cast<std::size_t>(n);
        auto keep = std::min(got, k_raw_body_keep - std::min(k_raw_body_keep, read->body.bytes.size()));
        read->body.bytes.append(read->buffer, keep);
        read->body.dropped += got - keep;
        read_next_piece(std::move(read));
    } catch (const std::exception& e) {
        log::error(k_target, "raw call failed: {}", e.what());
        answer_ipc(read->request.get(), Answer::failure_text(e.what()));
    }
}

void read_next_piece(std::unique_ptr<BodyRead> read)
{
    auto* raw = read.release();
    g_input_stream_read_async(raw->stream.get(), raw->buffer, sizeof raw->buffer, G_PRIORITY_DEFAULT, nullptr, on_body_piece, raw);
}

void serve_ipc(WebHost::Impl& host, WebKitURISchemeRequest* request, const std::string& path)
{
    auto read = std::make_unique<BodyRead>();
    read->host = &host;
    read->request = GObjectPtr<WebKitURISchemeRequest>::ref(request);
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    auto record = view ? host.record_of(view) : nullptr;
    if (record) {
        read->caller.window = record->label;
        read->caller.own_page = view_shows_own_page(view);
        read->caller.view = record;
    }
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
        soup_message_headers_foreach(headers, [](const char* name, const char* value, gpointer data) {
            auto* out = static_cast<std::map<std::string, std::string>*>(data);
            g_autofree char* lower = g_ascii_strdown(name, -1);
            (*out)[lower] = value;
        }, &read->body.headers);
    }
    read->command = percent_decode(std::string_view(path).substr(k_ipc_path.size()));
    read->stream = GObjectPtr<GInputStream>(compat::request_body(request));
    if (!read->stream) {
        route_body(std::move(read));
        return;
    }
    read_next_piece(std::move(read));
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data)
{
    auto& host = *static_cast<WebHost::Impl*>(data);
    try {
        auto path = own_path(webkit_uri_scheme_request_get_uri(request));
        if (!path) {
            finish_with_bytes(request, 404, "text/plain", "not found", nullptr);
            return;
        }
        const char* method = webkit_uri_scheme_request_get_http_method(request);
        if (method && std::strcmp(method, "POST") == 0) {
            if (path->starts_with(k_ipc_path)) {
                serve_ipc(host, request, *path);
                return;
            }
            finish_with_bytes(request, 405, "text/plain", "method not allowed", nullptr);
            return;
        }
        auto bytes = host.context->assets.read(*path);
        if (!bytes.ok()) {
            finish_with_bytes(request, 404, "text/plain", "not found", nullptr);
            return;
        }
        auto mime = mime_type_for(*path == "/" ? "/index.html" : *path);
        const std::string* csp = mime == "text/html" ? &host.context->content_security_policy : nullptr;
        finish_with_bytes(request, 200, mime, std::move(bytes).value(), csp);
    } catch (const std::exception& e) {
        log::error(k_target, "asset request failed: {}", e.what());
        finish_with_bytes(request, 500, "text/plain", "internal error", nullptr);
    }
}

void return_text(WebKitScriptMessageReply* reply, JSCContext* js, const std::string& text)
{
    GObjectPtr<JSCValue> out(jsc_value_new_string(js, text.c_str()));
    webkit_script_message_reply_return_value(reply, out.get());
}

// A call from the page: the JSON text ["command", args]. Every call gets exactly one reply.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data)
{
    auto* record = static_cast<ViewRecord*>(data);
    auto& host = *record->host;
    JSCContext* js = jsc_value_get_context(value);
    try {
        g_autofree char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
        auto call = text ? parse_page_call(text) : std::nullopt;
        if (!call) {
            return_text(reply, js, envelope(Answer::failure_text("malformed call")));
            return TRUE;
        }
        Caller caller;
        caller.window = record->label;
        caller.own_page = view_shows_own_page(record->view);
        caller.view = host.record_of(record->view);
        webkit_script_message_reply_ref(reply);
        // The router answers its own failures; nothing below throws once it has the call. The
        // answer runs on the UI thread and drops the references there.
        host.router.route(caller, std::move(call->command), std::move(call->args),
            [reply, js = GObjectPtr<JSCContext>::ref(js)](Answer answer) mutable {
                return_text(reply, js.get(), envelope(answer));
                webkit_script_message_reply_unref(reply);
                js.reset();
            });
    } catch (const std::exception& e) {
        log::error(k_target, "page call failed: {}", e.what());
        return_text(reply, js, envelope(Answer::failure_text(e.what())));
    }
    return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer)
{
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri && is_own_page(uri))
        webkit_policy_decision_use(decision);
    else {
        log::warn(k_target, "navigation to {} refused", uri ? uri : "(none)");
        webkit_policy_decision_ignore(decision);
    }
    return TRUE;
}

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data)
{
    auto* record = static_cast<ViewRecord*>(data);
    // Before WebKit sees this press it must know the one of the last window move has ended, or it
    // takes the new press for another button of a pointer still held and the page gets no pointerdown.
    hand_owed_release(*record);
    if (record->last_press)
        gdk_event_free(record->last_press);
    record->last_press = gdk_event_copy(reinterpret_cast<GdkEvent*>(event));
    record->button_down = true;
    return FALSE;
}

gboolean on_button_release(GtkWidget*, GdkEventButton*, gpointer data)
{
    auto* record = static_cast<ViewRecord*>(data);
    record->button_down = false;
    record->release_owed = false;
    return FALSE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data)
{
    if (event != WEBKIT_LOAD_FINISHED)
        return;
    log::info(k_target, "page loaded in window {}", static_cast<ViewRecord*>(data)->label);
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data)
{
    auto* record = static_cast<ViewRecord*>(data);
    log::error(k_target, "the page of window {} ended ({}); reloading it", record->label, static_cast<int>(reason));
    webkit_web_view_reload(view);
}

// Handed to the automation session: our views, mascot first, never new ones.
WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data)
{
    auto& host = *static_cast<WebHost::Impl*>(data);
    if (host.windows.empty())
        return nullptr;
    auto index = std::min(host.automation_handed, host.windows.size() - 1);
    host.automation_handed++;
    return host.windows[index]->record()->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data)
{
    auto& host = *static_cast<WebHost::Impl*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, host.context->product_name.c_str());
    // "major.minor.patch" as the context gives it; parts it lacks are 0.
    unsigned major = 0, minor = 0, patch = 0;
    std::sscanf(host.context->version.c_str(), "%u.%u.%u", &major, &minor, &patch);
    webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor), static_cast<guint64>(patch));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    host.automation_handed = 0;
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), &host);
}

// The name under which WebKit finds the folder `dir`. WebKit keeps every path as text and drops one
// that is not UTF-8, and its data then goes to its own default folders (in the working folder when
// the home folder's name is not UTF-8 either). Such a folder is created and handed over by a name
// that is: this process's descriptor of it under /proc, which the web processes (ours, of the same
// user) pass through to the folder itself. The descriptor is kept in `held`.
Result<std::string> webkit_folder(const std::filesystem::path& dir, std::vector<UniqueFd>& held)
{
    if (unicode::is_valid_utf8(dir.native()))
        return dir.native();
    ZUVO_TRY(create_dir(dir));
    UniqueFd fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd)
        return Error(zuvo::format("cannot open {}: {}", dir.string(), errno_text(errno)), errno);
    auto name = zuvo::format("/proc/{}/fd/{}", ::getpid(), fd.get());
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return Error(zuvo::format("cannot reach {} through {}", dir.string(), name));
    held.push_back(std::move(fd));
    return name;
}

// The web views' data under our own folders (not ones named after the program), so that the
// uninstall's folder rule finds it; in memory only when those cannot be had, never in WebKit's own.
GObjectPtr<WebKitWebContext> web_context_in_our_folders(std::vector<UniqueFd>& held)
{
    auto data_dir = app_data_dir();
    auto cache_dir = app_cache_dir();
    auto data = data_dir.ok() ? webkit_folder(*data_dir / k_web_data_folder, held) : Result<std::string>(data_dir.error());
    // The cache folder is ours, for this user alone as the data folder is; WebKit's files in it sit behind it.
    if (cache_dir.ok()) {
        auto made = create_dir(*cache_dir);
        auto closed = made.ok() ? close_folder(*cache_dir) : Result<bool>(made.error());
        if (!closed.ok())
            log::warn(k_target, "{}", closed.error_text());
    }
    auto cache = cache_dir.ok() ? webkit_folder(*cache_dir, held) : Result<std::string>(cache_dir.error());
    GObjectPtr<WebKitWebsiteDataManager> manager;
    if (data.ok() && cache.ok()) {
        manager = GObjectPtr<WebKitWebsiteDataManager>(webkit_website_data_manager_new("base-data-directory", data->c_str(),
            "base-cache-directory", cache->c_str(), nullptr));
    } else {
        log::warn(k_target, "the pages keep their web data in memory only: {}", data.ok() ? cache.error_text() : data.error_text());
        manager = GObjectPtr<WebKitWebsiteDataManager>(webkit_website_data_manager_new_ephemeral());
    }
    return GObjectPtr<WebKitWebContext>(webkit_web_context_new_with_website_data_manager(manager.get()));
}

// Runs before the page's own scripts: the window label and a queue for events that arrive
// before the page bridge has loaded.
std::string bootstrap_script(const std::string& label)
{
    return "(function(){var w=window;w.__ZUVO_WINDOW__=Object.freeze({label:" + dump(OrderedJson(label))
        + "});if(!w.__ZUVO_IPC__){var q=[];w.__ZUVO_IPC__={queue:q,event:function(n,p){q.push([n,p]);}};}})();";
}

std::string event_script(const std::string& event, const std::string& payload_json)
{
    return "window.__ZUVO_IPC__&&window.__ZUVO_IPC__.event(" + dump(OrderedJson(event)) + ","
        + dump(OrderedJson(payload_json)) + ");";
}

} // namespace

ViewRecord::~ViewRecord()
{
    if (last_press)
        gdk_event_free(last_press);
    if (drop.leave_source)
        g_source_remove(drop.leave_source);
    if (move_drag.watch)
        g_source_remove(move_drag.watch);
    if (window) {
        g_signal_handlers_disconnect_by_data(window.get(), this);
        if (view) {
            // The view and its content manager may outlive this record by a moment (their last
            // references go with WebKit's), so no signal of theirs may reach it any more.
            g_signal_handlers_disconnect_by_data(view, this);
            if (WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view))
                g_signal_handlers_disconnect_by_data(content, this);
        }
        gtk_widget_destroy(window.get());
        window.reset();
    }
}

int ViewRecord::scale() const { return window ? std::max(1, gtk_widget_get_scale_factor(window.get())) : 1; }

std::shared_ptr<ViewRecord> WebHost::Impl::record_of(WebKitWebView* view) const
{
    for (const auto& w : windows) {
        if (w->record()->view == view)
            return w->record();
    }
    return nullptr;
}

Monitor monitor_of(GdkMonitor* monitor)
{
    Monitor m;
    int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
    GdkRectangle g;
    gdk_monitor_get_geometry(monitor, &g);
    m.geometry = {g.x * scale, g.y * scale, g.width * scale, g.height * scale};
    gdk_monitor_get_workarea(monitor, &g);
    m.work_area = {g.x * scale, g.y * scale, g.width * scale, g.height * scale};
    m.scale = scale;
    const char* model = gdk_monitor_get_model(monitor);
    m.name = model ? model : "";
    return m;
}

WebHost::WebHost(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

WebHost::~WebHost()
{
    m_impl->windows.clear();
    m_impl->settings.reset();
    if (m_impl->web_context)
        g_signal_handlers_disconnect_by_data(m_impl->web_context.get(), m_impl.get());
    m_impl->web_context.reset();
}

Result<std::shared_ptr<WebHost>> WebHost::install(App& app, std::shared_ptr<const AppContext> context)
{
    // Without a session bus GLib and libdbus would start one of their own (dbus-launch), leaving a
    // stray daemon and inheritable pipes behind; nothing of ours needs a bus that no desktop provides.
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!bus || !*bus)
        setenv("DBUS_SESSION_BUS_ADDRESS", k_no_session_bus, 1);
    // X11 only: window placement and the summon key grabs need it (under Wayland, XWayland).
    setenv("GDK_BACKEND", "x11", 1);
    // Without a GPU, WebKit composites through Mesa's software rasteriser, which by default hands each
    // frame to one thread per core: for our two small windows the hand-offs cost more than the drawing
    // (a third of an animating frame's CPU). Only that rasteriser reads it; a value of the user's stands.
    setenv("LP_NUM_THREADS", "0", 0);
    // Pages painted by the processor rather than through GL: where GL is that software rasteriser,
    // painting through it kept about 80 MiB more of its and WebKit's code and buffers in the web
    // process; our pages are small and mostly still, so little is painted either way.
    setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
    // The class of the windows' WM_CLASS is the product's name however the program was started (through
    // a link, under another name), so that the desktop entry's StartupWMClass finds them. GTK sets its
    // default from the program's name while it parses its arguments; the display takes the class when
    // it opens, after that.
    gtk_parse_args(nullptr, nullptr);
    if (!context->product_name.empty())
        gdk_set_program_class(context->product_name.c_str());
    if (!gtk_init_check(nullptr, nullptr))
        return Error("cannot open the display");
    auto impl = std::make_unique<Impl>(app, std::move(context));
    auto* raw = impl.get();

    impl->web_context = web_context_in_our_folders(impl->data_folders);
    webkit_web_context_set_cache_model(impl->web_context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    impl->automation = automation_allowed();
    if (impl->automation) {
        webkit_web_context_set_automation_allowed(impl->web_context.get(), TRUE);
        g_signal_connect(impl->web_context.get(), "automation-started", G_CALLBACK(on_automation_started), raw);
    }
    webkit_web_context_register_uri_scheme(impl->web_context.get(), k_page_scheme, on_scheme_request, raw, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->web_context.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, k_page_scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, k_page_scheme);

    impl->settings = GObjectPtr<WebKitSettings>(webkit_settings_new());
    // Not never: uncomposited, WebKit piles each frame's partial alpha onto the transparent mascot
    // window (clearing the window on the GTK side before WebKit draws does not help).
    webkit_settings_set_hardware_acceleration_policy(impl->settings.get(), WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
    webkit_settings_set_enable_developer_extras(impl->settings.get(), FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(impl->settings.get(), FALSE);
    webkit_settings_set_javascript_can_access_clipboard(impl->settings.get(), TRUE);
    webkit_settings_set_enable_write_console_messages_to_stdout(impl->settings.get(), std::getenv("ZUVO_PAGE_CONSOLE") != nullptr);

    if (const auto& icon = impl->context->window_icon; icon && check_rgba(*icon).ok()) {
        // The pixels are copied into the pixbuf's bytes, which GTK keeps for as long as it needs.
        g_autoptr(GBytes) bytes = g_bytes_new(icon->pixels.data(), icon->pixels.size());
        GObjectPtr<GdkPixbuf> pixbuf(
            gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon->width, icon->height, icon->width * 4));
        gtk_window_set_default_icon(pixbuf.get());
    }

    std::shared_ptr<WebHost> host(new WebHost(std::move(impl)));
    add_window_facilities(*host->m_impl);
    app.states().manage<WebHost>(host, StateRegistry::OnDuplicate::Abort);
    app.states().manage<WindowHost>(host, StateRegistry::OnDuplicate::Abort);
    app.set_event_sink(host);
    return host;
}

Result<std::shared_ptr<Window>> WebHost::create_window(const WindowOptions& options)
{
    auto& impl = *m_impl;
    if (window(options.label).ok())
        return Error(zuvo::format("a window labelled '{}' already exists", options.label));

    auto record = std::make_shared<ViewRecord>();
    record->label = options.label;
    record->host = &impl;
    record->created_size = {options.width, options.height};
    record->logical_size = record->created_size;

    record->window = GObjectPtr<GtkWidget>::ref_sink(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    GtkWidget* win = record->window.get();
    GtkWindow* gw = GTK_WINDOW(win);
    gtk_window_set_title(gw, options.title.c_str());
    gtk_window_set_decorated(gw, options.decorations);
    gtk_window_set_resizable(gw, options.resizable);
    gtk_window_set_keep_above(gw, options.always_on_top);
    gtk_window_set_keep_below(gw, FALSE);
    gtk_window_set_skip_taskbar_hint(gw, options.skip_taskbar);
    gtk_window_set_skip_pager_hint(gw, options.skip_taskbar);
    gtk_window_set_role(gw, options.label.c_str());
    if (options.transparent) {
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(win)))
            gtk_widget_set_visual(win, visual);
        gtk_widget_set_app_paintable(win, TRUE);
    }

    GObjectPtr<WebKitUserContentManager> owned_content(webkit_user_content_manager_new());
    WebKitUserContentManager* content = owned_content.get();
    WebKitUserScript* script = webkit_user_script_new(bootstrap_script(options.label).c_str(),
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, k_message_channel, nullptr);
    g_signal_connect(content, "script-message-with-reply-received::zuvo", G_CALLBACK(on_script_message), record.get());

    // Every view after the first shares the first one's web process (and, with it, whether
    // automation controls it: WebKit refuses that property beside related-view).
    WebKitWebView* related = impl.windows.empty() ? nullptr : impl.windows.front()->record()->view;
    GObject* object = related
        ? static_cast<GObject*>(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager", content,
              "settings", impl.settings.get(), nullptr))
        : static_cast<GObject*>(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl.web_context.get(), "user-content-manager",
              content, "settings", impl.settings.get(), "is-controlled-by-automation", impl.automation, nullptr));
    owned_content.reset();
    auto* view = WEBKIT_WEB_VIEW(object);
    record->view = view;
    if (options.transparent) {
        GdkRGBA clear {0, 0, 0, 0};
        webkit_web_view_set_background_color(view, &clear);
    }
    compat::set_background_throttling(view, options.background_throttling);
    // A non-resizable window would otherwise come up at GTK's default size.
    gtk_widget_set_size_request(GTK_WIDGET(view), options.width, options.height);
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));

    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), record.get());
    g_signal_connect(view, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) -> gboolean {
        return TRUE; // the pages offer their own menu
    }), record.get());
    g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), record.get());
    g_signal_connect(view, "button-release-event", G_CALLBACK(on_button_release), record.get());
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), record.get());
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), record.get());
    connect_window_signals(record);
    gtk_widget_realize(win);
    keep_focus_through_grabs(win);

    auto window = std::make_shared<GtkWebWindow>(record);
    impl.windows.push_back(window);
    std::string uri = std::string(k_page_origin) + "/" + options.page;
    webkit_web_view_load_uri(view, uri.c_str());
    return std::shared_ptr<Window>(window);
}

Result<std::shared_ptr<Window>> WebHost::window(const std::string& label) const
{
    for (const auto& w : m_impl->windows) {
        if (w->label() == label)
            return std::shared_ptr<Window>(w);
    }
    return Error(window_missing(label));
}

std::vector<Monitor> WebHost::monitors() const
{
    std::vector<Monitor> out;
    GdkDisplay* display = gdk_display_get_default();
    if (!display)
        return out;
    int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n; ++i) {
        if (GdkMonitor* m = gdk_display_get_monitor(display, i))
            out.push_back(monitor_of(m));
    }
    return out;
}

std::optional<Monitor> WebHost::primary_monitor() const
{
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* m = display ? gdk_display_get_primary_monitor(display) : nullptr;
    if (!m)
        return std::nullopt;
    return monitor_of(m);
}

void WebHost::deliver(const std::string& target, const std::string& event, const std::string& payload_json)
{
    std::string script = event_script(event, payload_json);
    for (const auto& w : m_impl->windows) {
        if (!target.empty() && w->label() != target)
            continue;
        webkit_web_view_evaluate_javascript(w->record()->view, script.c_str(), static_cast<gssize>(script.size()),
            nullptr, nullptr, nullptr, nullptr, nullptr);
    }
}

void WebHost::add_facility(const std::string& name, FacilityHandler handler) { m_impl->router.add_facility(name, std::move(handler)); }
Router& WebHost::router() { return m_impl->router; }
const AppContext& WebHost::context() const { return *m_impl->context; }

GtkWindow* view_window(const std::shared_ptr<void>& view)
{
    auto* record = static_cast<ViewRecord*>(view.get());
    return record && record->window ? GTK_WINDOW(record->window.get()) : nullptr;
}

GtkWidget* view_widget(const std::shared_ptr<void>& view)
{
    auto* record = static_cast<ViewRecord*>(view.get());
    return record && record->view ? GTK_WIDGET(record->view) : nullptr;
}

const GdkEvent* last_button_press(const std::shared_ptr<void>& view)
{
    auto* record = static_cast<ViewRecord*>(view.get());
    return record ? record->last_press : nullptr;
}

void owe_button_release(const std::shared_ptr<void>& view)
{
    if (auto* record = static_cast<ViewRecord*>(view.get()))
        record->release_owed = record->button_down;
}

} // namespace zuvo::desktop

