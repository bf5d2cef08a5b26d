// Native dialogs over GTK 3: message dialogs and file choosers, shown without a parent window.
#include "desktop/dialogs.h"

#include <map>

#include <gtk/gtk.h>

#include "common/log.h"
#include "desktop/app.h"
#include "desktop/gobject_ptr.h"
#include "desktop/window.h"

namespace zuvo::desktop {

namespace {

// A dialog that closes leaves the keyboard where the window manager puts it, often in another
// program: the shown window it belongs to takes it back.
void give_keyboard_back(App& app, const std::string& owner)
{
    // Does nothing for an empty owner, when no WindowHost is managed, or when the label names no
    // window, so callers need not check first.
    if (owner.empty())
        return;
    if (auto host = app.states().try_get<WindowHost>())
        if (auto window = host->window(owner); window.ok())
            focus_if_shown(**window);
}

// What an open alert needs once it is answered. show_alert allocates it and on_alert_response
// frees it; `app` is a plain pointer, so the application must outlive its open alerts.
struct AlertData {
    App* app;
    std::vector<std::string> buttons;
    std::function<void(std::optional<std::string>)> on_answer;
    std::string id;
    std::string owner;
};

// The open alerts that have an id (UI thread only).
std::map<std::string, GtkWidget*>& open_alerts()
{
    // The widgets are borrowed: an entry must leave the map before its dialog is destroyed, or
    // show_alert would present a dead window.
    static std::map<std::string, GtkWidget*> alerts;
    return alerts;
}

void on_alert_response(GtkDialog* dialog, gint response, gpointer data)
{
    // Takes over the allocation made in show_alert, so this may run only once per dialog;
    // destroying the dialog below sees to that.
    std::unique_ptr<AlertData> alert(static_cast<AlertData*>(data));
    if (!alert->id.empty())
        open_alerts().erase(alert->id);
    std::optional<std::string> answer;
    // Response ids from 0 up are button indexes, while GTK's own are negative. With buttons
    // {"Keep", "Delete"}, response 1 answers "Delete"; closing the window sends
    // GTK_RESPONSE_DELETE_EVENT (-4) and leaves the answer empty.
    if (response >= 0 && static_cast<std::size_t>(response) < alert->buttons.size())
        answer = alert->buttons[static_cast<std::size_t>(response)];
    // The dialog goes first, so that it no longer competes for the keyboard when the owner is
    // focused.
    gtk_widget_destroy(GTK_WIDGET(dialog));
    give_keyboard_back(*alert->app, alert->owner);
    // The answer may do slow work (uninstalling): keep it off the UI thread.
    alert->app->tasks().spawn([on_answer = std::move(alert->on_answer), answer = std::move(answer)] {
        // Nothing waits for this task's result, so a failure is logged here; the second handler
        // takes what does not derive from std::exception.
        try {
            on_answer(answer);
        } catch (const std::exception& e) {
            log::error("app_lib::dialogs", "the alert's answer failed: {}", e.what());
        } catch (...) {
            log::error("app_lib::dialogs", "the alert's answer failed");
        }
    });
}

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters)
{
    for (const auto& f : filters) {
        // The new filter's reference is floating and the chooser takes it over in
        // gtk_file_chooser_add_filter, so nothing is freed here.
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        for (const auto& ext : f.extensions) {
            // "*" means every file, also one without a dot. Through the loop below it would become
            // "*.[*]", which matches only names that end in a literal ".*".
            if (ext == "*") {
                gtk_file_filter_add_pattern(filter, "*");
                continue;
            }
            // Case-blind pattern: "txt" -> "*.[tT][xX][tT]".
            std::string pattern = "*.";
            for (char c : ext) {
                // Only ASCII letters get a pair: "mp3" gives "*.[mM][pP]3". The bytes of other
                // UTF-8 characters fall through to the last branch unchanged and stay whole.
                if (g_ascii_isalpha(c)) {
                    pattern += '[';
                    pattern += g_ascii_tolower(c);
                    pattern += g_ascii_toupper(c);
                    pattern += ']';
                } else if (c == '[' || c == ']' || c == '*' || c == '?') {
                    pattern += '[';
                    pattern += c;
                    pattern += ']';
                } else {
                    pattern += c;
                }
            }
            gtk_file_filter_add_pattern(filter, pattern.c_str());
        }
        gtk_file_chooser_add_filter(chooser, filter);
    }
}

// Turns one path into the chooser's starting point: an existing folder is opened, otherwise the
// path is split into folder and name. A path that leads nowhere is no error; the chooser then
// keeps its own folder.
void apply_default_path(GtkFileChooser* chooser, const std::string& path, bool save)
{
    if (path.empty())
        return;
    if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
        gtk_file_chooser_set_current_folder(chooser, path.c_str());
        return;
    }
    // "/home/u/notes.txt" splits into "/home/u" and "notes.txt". A bare "notes.txt" gives the
    // folder ".", which the test below skips so that a mere file name does not move the chooser to
    // the working directory.
    gchar* dir = g_path_get_dirname(path.c_str());
    gchar* base = g_path_get_basename(path.c_str());
    if (std::string(dir) != "." && g_file_test(dir, G_FILE_TEST_IS_DIR))
        gtk_file_chooser_set_current_folder(chooser, dir);
    // Saving may propose a name that does not exist yet; opening can only preselect a file that is
    // there.
    if (save)
        gtk_file_chooser_set_current_name(chooser, base);
    else if (g_file_test(path.c_str(), G_FILE_TEST_EXISTS))
        gtk_file_chooser_set_filename(chooser, path.c_str());
    // Both parts are newly allocated by GLib and belong to this function; the folder case above
    // returns before they are made.
    g_free(dir);
    g_free(base);
}

struct ChooserData {
    std::function<void(std::vector<std::string>)> on_answer;
};

void on_chooser_response(GtkNativeDialog* native, gint response, gpointer data)
{
    std::unique_ptr<ChooserData> chooser(static_cast<ChooserData*>(data));
    // The chooser's one reference, taken over from run_chooser.
    GObjectPtr<GtkNativeDialog> owned(native);
    std::vector<std::string> paths;
    // Any other response leaves `paths` empty, which is how the callers recognise a cancelled
    // dialog.
    if (response == GTK_RESPONSE_ACCEPT) {
        // The list and its strings belong to the caller: each name is copied and freed in the
        // loop, then the list nodes are freed.
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(native));
        for (GSList* f = files; f; f = f->next) {
            paths.emplace_back(static_cast<char*>(f->data));
            g_free(f->data);
        }
        g_slist_free(files);
    }
    // `native` must not be used from here on; the answer works on copied paths alone.
    owned.reset();
    chooser->on_answer(std::move(paths));
}

// Shared by both choosers. It returns while the dialog is open, and on_chooser_response later
// delivers the answer and releases what is allocated here.
void run_chooser(GtkFileChooserAction action, const FileDialogOptions& options, std::function<void(std::vector<std::string>)> on_answer)
{
    bool save = action == GTK_FILE_CHOOSER_ACTION_SAVE;
    // A native chooser is no widget and no toplevel list holds it: the reference returned here
    // keeps it alive until the response handler drops it.
    GtkFileChooserNative* native = gtk_file_chooser_native_new(options.title.empty() ? (save ? "Save File" : "Open File") : options.title.c_str(),
        nullptr, action, save ? "_Save" : "_Open", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    // GTK allows several files only when opening, so `multiple` is ignored for a save.
    gtk_file_chooser_set_select_multiple(chooser, !save && options.multiple);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, save);
    add_filters(chooser, options.filters);
    apply_default_path(chooser, options.default_path, save);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    g_signal_connect(native, "response", G_CALLBACK(on_chooser_response), new ChooserData {std::move(on_answer)});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

// The page bridge sends {options: {...}}; a bare options object is taken too.
Call unwrap_options(const Call& call)
{
    // Window, command and view are kept, so errors still name the same command; {"options":
    // {"title": "Pick"}} becomes {"title": "Pick"}. `p` refers to `call`, not to this copy, so the
    // assignment does not overwrite what it reads.
    Call inner = call;
    if (std::holds_alternative<OrderedJson>(call.payload)) {
        const auto& p = std::get<OrderedJson>(call.payload);
        if (p.is_object() && p.contains("options") && p["options"].is_object())
            inner.payload = p["options"];
    }
    return inner;
}

// Reads the options of an open or save call. A missing or null key keeps its default, while a
// value of the wrong kind refuses the whole call; a raw body gives all defaults.
Result<FileDialogOptions> file_options(const Call& outer)
{
    FileDialogOptions o;
    Call call = unwrap_options(outer);
    if (!std::holds_alternative<OrderedJson>(call.payload))
        return o;
    const auto& p = std::get<OrderedJson>(call.payload);
    auto text = [&](const char* key, std::string& out) -> Result<void> {
        if (auto it = p.find(key); it != p.end() && !it->is_null()) {
            auto v = arg_string(call, key);
            ZUVO_TRY(v);
            out = *v;
        }
        return success();
    };
    ZUVO_TRY(text("title", o.title));
    ZUVO_TRY(text("defaultPath", o.default_path));
    if (auto it = p.find("multiple"); it != p.end() && !it->is_null()) {
        auto v = arg_bool(call, "multiple");
        ZUVO_TRY(v);
        o.multiple = *v;
    }
    if (auto it = p.find("filters"); it != p.end() && !it->is_null()) {
        // Made up front because each shape check below returns it. One malformed entry, such as
        // {"name": "Text"} without extensions, refuses the call instead of being skipped.
        auto bad = Error(invalid_args("filters", call.command, "expected a sequence of {name, extensions}"));
        if (!it->is_array())
            return bad;
        for (auto& f : *it) {
            if (!f.is_object() || !f.contains("name") || !f["name"].is_string() || !f.contains("extensions") || !f["extensions"].is_array())
                return bad;
            FileFilter filter {f["name"].get<std::string>(), {}};
            for (auto& e : f["extensions"]) {
                if (!e.is_string())
                    return bad;
                filter.extensions.push_back(e.get<std::string>());
            }
            o.filters.push_back(std::move(filter));
        }
    }
    return o;
}

} // namespace

// Builds the dialog, its AlertData and, with an id, an entry in open_alerts; all three last until
// on_alert_response ends them.
void show_alert(App& app, const AlertOptions& options, std::function<void(std::optional<std::string>)> on_answer)
{
    if (!options.id.empty()) {
        if (auto open = open_alerts().find(options.id); open != open_alerts().end()) {
            gtk_window_present(GTK_WINDOW(open->second));
            return;
        }
    }
    GtkMessageType type = options.kind == AlertKind::Warning ? GTK_MESSAGE_WARNING
        : options.kind == AlertKind::Error                   ? GTK_MESSAGE_ERROR
                                                             : GTK_MESSAGE_INFO;
    // Texts go in through "%s", so a percent sign in a title or message is shown and not read as a
    // format directive. GTK adds no buttons of its own; they follow below with their own response
    // ids.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s", options.title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", options.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), options.title.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    // The "OK" fallback is stored with the data, so the buttons shown and the labels looked up on
    // response are the same list.
    auto* data = new AlertData {&app, options.buttons.empty() ? std::vector<std::string> {"OK"} : options.buttons, std::move(on_answer), options.id, options.owner};
    if (!options.id.empty())
        open_alerts()[options.id] = dialog;
    // The index serves as response id; on_alert_response depends on that to find the label.
    for (std::size_t i = 0; i < data->buttons.size(); ++i)
        gtk_dialog_add_button(GTK_DIALOG(dialog), data->buttons[i].c_str(), static_cast<gint>(i));
    g_signal_connect(dialog, "response", G_CALLBACK(on_alert_response), data);
    gtk_widget_show_all(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
}

void open_file_dialog(const FileDialogOptions& options, std::function<void(std::vector<std::string>)> on_answer)
{
    run_chooser(GTK_FILE_CHOOSER_ACTION_OPEN, options, std::move(on_answer));
}

void save_file_dialog(const FileDialogOptions& options, std::function<void(std::optional<std::string>)> on_answer)
{
    // A save yields at most one path, so the list shrinks to its first entry, or to nothing when
    // cancelled.
    run_chooser(GTK_FILE_CHOOSER_ACTION_SAVE, options, [on_answer = std::move(on_answer)](std::vector<std::string> paths) {
        on_answer(paths.empty() ? std::nullopt : std::optional<std::string>(paths.front()));
    });
}

// The handler keeps a reference to the application, which must outlive it. Bad options are
// answered at once, without showing a dialog.
std::function<void(Call, Responder)> dialog_open_handler(App& app)
{
    return [&app](Call call, Responder respond) {
        auto options = file_options(call);
        if (!options.ok())
            return respond(Answer::failure_text(options.error_text()));
        // Copied out because `options` is gone by the time the dialog closes.
        bool multiple = options->multiple;
        open_file_dialog(*options, [&app, owner = call.window, respond, multiple](std::vector<std::string> paths) {
            give_keyboard_back(app, owner);
            // Cancelling answers null in both modes, so a page that asked for several files never
            // gets an empty list.
            if (paths.empty())
                return respond(Answer::success(nullptr));
            // The shape follows the request, not the count: one chosen file answers ["/a.txt"]
            // with `multiple` and "/a.txt" without.
            if (multiple)
                return respond(Answer::success(OrderedJson(paths)));
            respond(Answer::success(OrderedJson(paths.front())));
        });
    };
}

std::function<void(Call, Responder)> dialog_save_handler(App& app)
{
    return [&app](Call call, Responder respond) {
        auto options = file_options(call);
        if (!options.ok())
            return respond(Answer::failure_text(options.error_text()));
        // The label is copied into the answer, since the call itself ends before the user chooses.
        save_file_dialog(*options, [&app, owner = call.window, respond](std::optional<std::string> path) {
            give_keyboard_back(app, owner);
            respond(path ? Answer::success(OrderedJson(*path)) : Answer::success(nullptr));
        });
    };
}

// Only `message` is required. A `title` or `kind` that is no string is ignored, but `buttons` that
// do not bind as a list of texts refuse the call.
std::function<void(Call, Responder)> dialog_message_handler(App& app)
{
    return [&app](Call outer, Responder respond) {
        Call call = unwrap_options(outer);
        // No id is set, so each message gets its own dialog; with a shared id show_alert could
        // drop the answer and the responder would never run.
        AlertOptions o;
        o.owner = call.window;
        auto message = arg_string(call, "message");
        if (!message.ok())
            return respond(Answer::failure_text(message.error_text()));
        o.message = *message;
        // This get cannot throw: arg_string has found its key, so the payload holds JSON and not a
        // raw body.
        const auto& p = std::get<OrderedJson>(call.payload);
        if (p.contains("title") && p["title"].is_string())
            o.title = p["title"].get<std::string>();
        if (p.contains("kind") && p["kind"].is_string()) {
            auto kind = p["kind"].get<std::string>();
            o.kind = kind == "warning" ? AlertKind::Warning : kind == "error" ? AlertKind::Error : AlertKind::Info;
        }
        if (p.contains("buttons")) {
            auto buttons = arg_strings(call, "buttons");
            if (!buttons.ok())
                return respond(Answer::failure_text(buttons.error_text()));
            o.buttons = *buttons;
        }
        // This answer runs on a pool task, which the responder allows, whereas the choosers answer
        // on the UI thread.
        show_alert(app, o, [respond](std::optional<std::string> answer) {
            respond(answer ? Answer::success(OrderedJson(*answer)) : Answer::success(nullptr));
        });
    };
}

} // namespace zuvo::desktop
