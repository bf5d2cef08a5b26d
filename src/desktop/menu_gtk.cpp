// Menus over GTK: items carry their identifier and route activations to the one application handler.
#include "desktop/menu_gtk.h"

#include "common/log.h"
#include "desktop/app.h"
#include "desktop/gtk_view.h"

namespace zuvo::desktop {

namespace {

struct MenuEvents {
    MenuEventHandler handler;
};

struct ItemData {
    App* app;
    std::string id;
};

void on_item_activate(GtkMenuItem*, gpointer data)
{
    auto* item = static_cast<ItemData*>(data);
    dispatch_menu_event(*item->app, item->id);
}

void free_item(gpointer data, GClosure*) { delete static_cast<ItemData*>(data); }

// The popup's reference, held from its opening until the idle source that destroys it ends.
using HeldMenu = GObjectPtr<GtkMenu>;

gboolean destroy_later(gpointer held)
{
    gtk_widget_destroy(GTK_WIDGET(static_cast<HeldMenu*>(held)->get()));
    return G_SOURCE_REMOVE;
}

void drop_held(gpointer held) { delete static_cast<HeldMenu*>(held); }

void on_popup_closed(GtkMenuShell*, gpointer held)
{
    // An item's "activate" comes after "deactivate": destroy on the next turn of the loop.
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, destroy_later, held, drop_held);
}

} // namespace

void set_menu_event_handler(App& app, MenuEventHandler handler)
{
    auto events = app.states().try_get<MenuEvents>();
    if (!events) {
        events = std::make_shared<MenuEvents>();
        app.states().manage<MenuEvents>(events);
        events = app.states().get<MenuEvents>();
    }
    events->handler = std::move(handler);
}

void dispatch_menu_event(App& app, const std::string& id)
{
    auto events = app.states().try_get<MenuEvents>();
    if (!events || !events->handler)
        return;
    // Called from GTK's signal emission: nothing may escape into C.
    try {
        events->handler(app, id);
    } catch (const std::exception& e) {
        log::error("app_lib::menu", "menu item {} failed: {}", id, e.what());
    } catch (...) {
        log::error("app_lib::menu", "menu item {} failed", id);
    }
}

GObjectPtr<GtkMenu> build_gtk_menu(App& app, const Menu& menu)
{
    GtkWidget* widget = gtk_menu_new();
    for (const auto& entry : menu.entries) {
        GtkWidget* item = nullptr;
        if (entry.kind == MenuEntry::Kind::Separator) {
            item = gtk_separator_menu_item_new();
        } else {
            item = gtk_menu_item_new_with_label(entry.text.c_str());
            gtk_widget_set_sensitive(item, entry.enabled);
            g_signal_connect_data(item, "activate", G_CALLBACK(on_item_activate), new ItemData {&app, entry.id},
                free_item, GConnectFlags(0));
        }
        gtk_widget_show(item);
        gtk_menu_shell_append(GTK_MENU_SHELL(widget), item);
    }
    return GObjectPtr<GtkMenu>::ref_sink(GTK_MENU(widget));
}

Result<void> popup_gtk_menu(App& app, const Menu& menu, GtkWidget* anchor, const GdkEvent* trigger)
{
    if (!trigger)
        return Error("no button press to open the menu at");
    auto owned = build_gtk_menu(app, menu);
    GtkMenu* gtk_menu = owned.get();
    if (anchor)
        gtk_menu_attach_to_widget(gtk_menu, anchor, nullptr);
    g_signal_connect(gtk_menu, "deactivate", G_CALLBACK(on_popup_closed), new HeldMenu(std::move(owned)));
    gtk_menu_popup_at_pointer(gtk_menu, trigger);
    return success();
}

Result<void> popup_menu_at_pointer(App& app, const Menu& menu, const std::shared_ptr<void>& view)
{
    GtkWidget* widget = view_widget(view);
    if (!widget || !view_window(view))
        return Error("current webview is not a WebviewWindow");
    auto shown = popup_gtk_menu(app, menu, widget, last_button_press(view));
    if (shown.ok())
        owe_button_release(view); // the menu takes the pointer, and the release of a button still down
    return shown;
}

} // namespace zuvo::desktop
