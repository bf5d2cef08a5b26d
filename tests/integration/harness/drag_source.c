/* A window that offers the files named on its command line as a drag (text/uri-list), for tests
 * that drop files onto the application's windows. An argument with a scheme ("sftp://host/f") is
 * offered as the address it is. */
#include "test_window.h"

static char** uris;

static void on_get(GtkWidget* w, GdkDragContext* c, GtkSelectionData* data, guint info, guint time, gpointer d)
{
    (void)w; (void)c; (void)info; (void)time; (void)d;
    gtk_selection_data_set_uris(data, uris);
}

int main(int argc, char** argv)
{
    gtk_init(&argc, &argv);
    uris = g_new0(char*, argc);
    for (int i = 1; i < argc; i++)
        uris[i - 1] = g_strstr_len(argv[i], -1, "://") ? g_strdup(argv[i]) : g_filename_to_uri(argv[i], NULL, NULL);
    GtkWidget* box = show_test_window("zuvo-drag-source", 120, 20, 40);
    GtkTargetEntry target = {"text/uri-list", 0, 0};
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
    g_signal_connect(box, "drag-data-get", G_CALLBACK(on_get), NULL);
    gtk_widget_show_all(gtk_widget_get_toplevel(box));
    gtk_main();
    return 0;
}
