// The GTK side of a calling view, for desktop facilities that need it (menus popped at the pointer).
// Thread affinity: UI thread only. Include only from src/desktop.
#pragma once

#include <memory>

#include <gtk/gtk.h>

namespace zuvo::desktop {

// The window and web view behind a Call's `view` handle; null when the handle is no view of ours.
GtkWindow* view_window(const std::shared_ptr<void>& view);
GtkWidget* view_widget(const std::shared_ptr<void>& view);
// The last button press seen on that view (owned by the view; valid until the next press), or null.
const GdkEvent* last_button_press(const std::shared_ptr<void>& view);
// A grab of the pointer (a menu) took the release of that press, if it was still down: the view is
// handed one before its next press, or it would take that press for another button of a held pointer.
void owe_button_release(const std::shared_ptr<void>& view);

} // namespace zuvo::desktop
