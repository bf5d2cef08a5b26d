/* A small window that takes text dropped on it and writes it to the file named on its command line,
 * for tests that drag text out of the application's windows. */
#include <stdio.h>

#include "test_window.h"

static const char* out_path;

static void on_received(GtkWidget* w, GdkDragContext* c, gint x, gint y, GtkSelectionData* data, guint info, guint time,
                        gpointer d)
{
    (void)w; (void)x; (void)y; (void)info; (void)d;
    guchar* text = gtk_selection_data_get_text(data);
    gboolean ok = text != NULL;
    if (ok) {
        FILE* f = fopen(out_path, "wb");
        if (f) {
            fputs((const char*)text, f);
            fclose(f);
        }
        g_free(text);
    }
    gtk_drag_finish(c, ok, FALSE, time);
}

int main(int argc, char** argv)
{
    gtk_init(&argc, &argv);
    if (argc < 2)
        return 2;
    out_path = argv[1];
    GtkWidget* box = show_test_window("zuvo-drop-target", 160, 40, 60);
    gtk_drag_dest_set(box, GTK_DEST_DEFAULT_ALL, NULL, 0, GDK_ACTION_COPY);
    gtk_drag_dest_add_text_targets(box);
    g_signal_connect(box, "drag-data-received", G_CALLBACK(on_received), NULL);
    gtk_widget_show_all(gtk_widget_get_toplevel(box));
    gtk_main();
    return 0;
}
