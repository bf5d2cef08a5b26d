// Native dialogs: a message alert with its own buttons, and the open and save file choosers.
// Thread affinity: call on the UI thread; answers arrive as described per function.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/commands.h"

namespace zuvo::desktop {

class App;

enum class AlertKind { Info, Warning, Error };

struct AlertOptions {
    std::string title;
    std::string message;
    AlertKind kind = AlertKind::Info;
    std::vector<std::string> buttons; // in order; at least one ("OK" when empty)
    // One question at a time: while an alert with this id is open, showing another with the same id
    // brings the open one forward instead (and drops the new `on_answer`). Empty: no such limit.
    std::string id = {};
    // The label of the window the alert belongs to: once it closes, that window has the keyboard
    // again if it is shown. Empty: none.
    std::string owner = {};
};

// Shows an application-modal alert and returns at once. `on_answer` runs exactly once, as a task of
// the application's pool, with the chosen button's label, or nothing when the alert was closed
// otherwise; what it throws is logged. Not for an alert whose id is open already (see `id`).
void show_alert(App&, const AlertOptions&, std::function<void(std::optional<std::string>)> on_answer);

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions; // without the dot: "txt"
};

struct FileDialogOptions {
    std::string title;
    std::vector<FileFilter> filters;
    std::string default_path; // a folder, a file, or (save) just a default file name
    bool multiple = false;    // open only
};

// The chosen paths (empty when cancelled); the answer runs on the UI thread.
void open_file_dialog(const FileDialogOptions&, std::function<void(std::vector<std::string>)> on_answer);
// The chosen path, or nothing when cancelled; the answer runs on the UI thread.
void save_file_dialog(const FileDialogOptions&, std::function<void(std::optional<std::string>)> on_answer);

// The pages' dialog calls: "open" {title, filters: [{name, extensions}], defaultPath, multiple} answering a
// path, a list of paths (multiple) or null; "save" {title, filters, defaultPath} answering a path or null;
// "message" {title, message, kind: "info"|"warning"|"error", buttons} answering the chosen label or null.
// Each dialog belongs to the calling window, which has the keyboard again when it closes (if shown).
std::function<void(Call, Responder)> dialog_open_handler(App&);
std::function<void(Call, Responder)> dialog_save_handler(App&);
std::function<void(Call, Responder)> dialog_message_handler(App&);

} // namespace zuvo::desktop
