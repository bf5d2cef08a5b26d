/* The baseline for the web host benchmark: two bare WebKitGTK windows sharing one web process,
 * a script message handler with reply that echoes, and the same in-page timing loop.
 *
 *     bare_pair [--bench] [--policy never|on-demand|always] [--animate smooth|steps]
 *
 * Without --policy the views keep WebKit's default hardware-acceleration policy. --animate puts one
 * 2 px square with an endless animation in the first (184 px) window: "smooth" scales it 60 times a
 * second, "steps" moves it 8 times every 4 s, as the mascot's looks and its resting breathe change the
 * picture; what that costs is the floor under any page that animates so. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <webkit2/webkit2.h>

/* Opens two undecorated windows, each with one web view, and lets the page in them time its own
   calls to this process. main reads the options, builds both views and enters the GTK loop, and
   the callbacks do the rest from there. Script messages arrive in on_message, which answers with a
   fixed text, while on_load counts finished loads in `loaded`. With --bench the second finished
   load starts window.bench(), and on_result prints its figures and ends the loop. Without --bench
   no callback quits the loop, so the windows stay until the process is ended. */
static int loaded = 0;
static WebKitWebView* views[2];
static gboolean run_bench = FALSE;
/* NULL unless --animate was given. It points into argv and is not freed. */
static const char* animation = NULL;

static const char* animated_page =
    "<!doctype html><html><head><style>"
    "@keyframes smooth { 50% { transform: scale(1.07); } }"
    "@keyframes steps { 0%, 21.32%, 37.7%, 71.32%, 87.7%, 100% { transform: none; }"
    " 12.3%, 28.68%, 62.3%, 78.68% { transform: translateY(1px); } }"
    "div { width: 2px; height: 2px; margin: 90px; background: #e0392b; }"
    ".smooth { animation: smooth 1s ease-in-out infinite; }"
    ".steps { animation: steps 4s step-end infinite; }"
    "</style></head><body style='background:transparent'><div class='%s'></div></body></html>";

/* The first 50 calls are a warm-up and are not timed. Then 1000 calls run one after another, and
   the total is divided by 1000: 250 ms in all is reported as 0.25 ms per call. The last 1000 are
   started together and reported as one total, not per call. */
static const char* page =
    "<!doctype html><html><body style='background:transparent'><p>bare</p><script>"
    "window.bench = async function () {"
    "  const h = window.webkit.messageHandlers.zuvo;"
    "  const call = () => h.postMessage(JSON.stringify(['plugin:app|version', {}])).then((t) => JSON.parse(t));"
    "  for (let i = 0; i < 50; i++) await call();"
    "  let t = performance.now();"
    "  for (let i = 0; i < 1000; i++) await call();"
    "  const seq = (performance.now() - t) / 1000;"
    "  t = performance.now();"
    "  await Promise.all(Array.from({ length: 1000 }, call));"
    "  const par = performance.now() - t;"
    "  return JSON.stringify({ sequential_ms_per_call: seq, parallel_1000_ms: par });"
    "};</script></body></html>";

/* The message's content is not looked at, so the page measures the round trip and its own JSON
   work, with no command behind it. TRUE tells WebKit that the reply is dealt with here. */
static gboolean on_message(WebKitUserContentManager* m, JSCValue* value, WebKitScriptMessageReply* reply, gpointer d)
{
    (void)m; (void)d;
    /* The answer must live in the JavaScript context of the message it replies to. It is a string
       holding JSON, which the page parses again. */
    JSCValue* out = jsc_value_new_string(jsc_value_get_context(value), "{\"ok\":true,\"value\":\"0.1.1\"}");
    webkit_script_message_reply_return_value(reply, out);
    g_object_unref(out);
    return TRUE;
}

/* A script that failed gives no value: then no result line is printed, but the loop still ends, so
   a failed run does not hang. */
static void on_result(GObject* object, GAsyncResult* result, gpointer d)
{
    (void)d;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, NULL);
    if (value) {
        char* text = jsc_value_to_string(value);
        printf("result %s\n", text);
        /* Stdout is buffered in blocks when it goes to a pipe, so without the flush a reader there
           would get the line only later. */
        fflush(stdout);
        g_free(text);
        g_object_unref(value);
    }
    gtk_main_quit();
}

static void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer d)
{
    (void)d;
    /* load-changed also fires when a load starts and when it is committed; counting those would
       start the bench too early. */
    if (event != WEBKIT_LOAD_FINISHED)
        return;
    printf("loaded\n");
    fflush(stdout);
    /* The increment stands first in the test so that loads are counted with or without --bench.
       The string is the body of an async function, hence its "return await": the callback runs
       once the bench's promise has settled. */
    if (++loaded == 2 && run_bench)
        webkit_web_view_call_async_javascript_function(view, "return await window.bench();", -1, NULL, NULL, NULL, NULL,
            on_result, NULL);
}

int main(int argc, char** argv)
{
    /* gtk_init takes GTK's own options out of argv, so the loop below sees only what is left and
       can refuse the rest. */
    gtk_init(&argc, &argv);
    WebKitSettings* settings = webkit_settings_new();
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--bench") == 0) {
            run_bench = TRUE;
        } else if (strcmp(argv[i], "--policy") == 0 && i + 1 < argc) {
            /* Steps over the value so that the loop does not read it as an option. A trailing
               --policy without a value fails the test above and ends in the usage text. */
            const char* name = argv[++i];
            if (strcmp(name, "never") == 0)
                webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
            else if (strcmp(name, "always") == 0)
                webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
            else if (strcmp(name, "on-demand") == 0)
                webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND);
            else {
                fprintf(stderr, "unknown policy '%s'\n", name);
                return 2;
            }
        } else if (strcmp(argv[i], "--animate") == 0 && i + 1 < argc) {
            animation = argv[++i];
            if (strcmp(animation, "smooth") != 0 && strcmp(animation, "steps") != 0) {
                fprintf(stderr, "unknown animation '%s'\n", animation);
                return 2;
            }
        } else {
            fprintf(stderr, "usage: bare_pair [--bench] [--policy never|on-demand|always] [--animate smooth|steps]\n");
            return 2;
        }
    }
    WebKitWebContext* context = webkit_web_context_new();
    const int sizes[2][2] = {{184, 184}, {420, 560}};
    for (int i = 0; i < 2; i++) {
        GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_decorated(GTK_WINDOW(win), FALSE);
        /* An RGBA visual lets the window have transparent parts. There is none on some screens,
           and then the default visual stays. */
        GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(win));
        if (visual)
            gtk_widget_set_visual(win, visual);
        WebKitUserContentManager* ucm = webkit_user_content_manager_new();
        /* The name "zuvo" must be the same here, in the signal's detail below and in the page's
           messageHandlers.zuvo. */
        webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "zuvo", NULL);
        g_signal_connect(ucm, "script-message-with-reply-received::zuvo", G_CALLBACK(on_message), NULL);
        /* The second view takes no context of its own: it is tied to views[0], which must
           therefore exist first, and shares its web process. Both views get the same settings
           object, so --policy holds for both. */
        views[i] = i == 0 ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                "user-content-manager", ucm, "settings", settings, NULL))
                          : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", views[0],
                                                "user-content-manager", ucm, "settings", settings, NULL));
        if (i == 0 && animation) {
            /* Transparent, as the mascot's window. */
            GdkRGBA clear = {0, 0, 0, 0};
            /* Stops GTK from painting the window's own background, which would otherwise lie
               behind the clear view. */
            gtk_widget_set_app_paintable(win, TRUE);
            webkit_web_view_set_background_color(views[i], &clear);
        }
        gtk_widget_set_size_request(GTK_WIDGET(views[i]), sizes[i][0], sizes[i][1]);
        gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(views[i]));
        /* Connected before the load starts, so that its end cannot be missed. */
        g_signal_connect(views[i], "load-changed", G_CALLBACK(on_load), NULL);
        if (i == 0 && animation) {
            char* html = g_strdup_printf(animated_page, animation);
            webkit_web_view_load_html(views[i], html, "http://localhost/");
            g_free(html);
        } else {
            webkit_web_view_load_html(views[i], page, "http://localhost/");
        }
        gtk_widget_show_all(win);
    }
    /* Loading, script messages and the result callback are all delivered from this loop. */
    gtk_main();
    return 0;
}
