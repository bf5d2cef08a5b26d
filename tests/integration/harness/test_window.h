/* The window of the harness's small GTK helpers: titled, placed, closing ends the program. */
#pragma once

#include <gtk/gtk.h>

/* Shows a `size`-pixel square window at (x, y) and gives the event box that fills it. */
static GtkWidget* show_test_window(const char* title, int size, int x, int y)
{
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(win), title);
    gtk_window_set_default_size(GTK_WINDOW(win), size, size);
    gtk_window_move(GTK_WINDOW(win), x, y);
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(win), box);
    g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    return box;
}
