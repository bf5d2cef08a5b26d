// Native menus: a model of items and separators, one application-wide handler for every choice,
// and menus popped up at the pointer over a calling view. No GTK type appears here.
// Thread affinity: UI thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"

namespace zuvo::desktop {

class App;

struct MenuEntry {
    enum class Kind { Item, Separator };
    Kind kind = Kind::Item;
    std::string id;
    std::string text;
    bool enabled = true;

    static MenuEntry item(std::string id, std::string text) { return {Kind::Item, std::move(id), std::move(text), true}; }
    static MenuEntry separator() { return {Kind::Separator, {}, {}, true}; }
};

struct Menu {
    std::vector<MenuEntry> entries;
};

// The handler that receives the identifier of every chosen item, from every menu of the application
// (tray and context menus alike). Installed once while the application is built.
using MenuEventHandler = std::function<void(App&, const std::string& id)>;
void set_menu_event_handler(App&, MenuEventHandler);
// Delivers a choice to the installed handler (what a menu item does when activated).
void dispatch_menu_event(App&, const std::string& id);

// Pops a freshly built copy of `menu` up at the pointer over the calling view (`Call::view`), with
// the last button press seen on that view as the trigger. Fails with "current webview is not a
// WebviewWindow" when the handle is no view of ours, and with "no button press to open the menu at"
// when that view has seen no press yet.
Result<void> popup_menu_at_pointer(App&, const Menu&, const std::shared_ptr<void>& view);

} // namespace zuvo::desktop
