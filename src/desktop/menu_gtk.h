// The GTK side of menus, for desktop facilities (tray, popups). Include only from src/desktop.
// Thread affinity: UI thread only.
#pragma once

#include <gtk/gtk.h>

#include "common/result.h"
#include "desktop/gobject_ptr.h"
#include "desktop/menu.h"

namespace zuvo::desktop {

// A GtkMenu of the entries; each item's activation goes to the application's menu handler.
GObjectPtr<GtkMenu> build_gtk_menu(App&, const Menu&);

// Pops `menu` up at the pointer with `trigger` (a button press); the menu is destroyed once it closes.
Result<void> popup_gtk_menu(App&, const Menu&, GtkWidget* anchor, const GdkEvent* trigger);

} // namespace zuvo::desktop
