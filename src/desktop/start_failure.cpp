// The start failure's dialog: a plain GTK message dialog, run on its own before any window exists.
#include "desktop/start_failure.h"

#include <cstdio>
#include <gtk/gtk.h>

#include "common/app_paths.h"
#include "common/file_io.h"
#include "common/log.h"
#include "common/test_endpoints.h"

namespace zuvo::desktop {

namespace {

// A start from the desktop has no terminal, and it may fail before logging starts (at the single-instance
// step): its line also goes into the log folder, made for this user alone when it is missing.
void add_start_log()
{
    auto folder = app_log_dir();
    if (folder.ok() && create_private_folders(*folder).ok())
        log::add_file_sink(*folder / k_start_log);
}

} // namespace

void report_start_failure(const std::string& line)
{
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    add_start_log();
    log::error("app_lib", "{}", line);
    // A start driven by a test (ZUVO_AUTOMATION=1) is read from standard error: no dialog waits for it.
    if (automation_allowed())
        return;
    if (!gtk_init_check(nullptr, nullptr))
        return; // no display: standard error and the log are all there is
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s",
                                               "Zuvo could not start");
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", line.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), "Zuvo");
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    while (gtk_events_pending())
        gtk_main_iteration();
}

} // namespace zuvo::desktop
