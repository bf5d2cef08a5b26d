// The application menu shared by the tray and the mascot's context menu, its one event handler, the
// tray icon, and the commands quit_app and show_context_menu.
// Thread affinity: UI thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "desktop/app.h"
#include "desktop/commands.h"
#include "desktop/dialogs.h"
#include "desktop/menu.h"
#include "desktop/tray.h"
#include "uninstall/uninstall.h"

namespace zuvo::lib {

inline constexpr const char* k_tray_id = "zuvo-tray";
inline constexpr const char* k_tray_tooltip = "Zuvo";

desktop::Menu build_app_menu();

// The uninstall confirmation as the menu shows it: what happens to the program where `place` is.
desktop::AlertOptions uninstall_confirmation(const uninstall::ProgramPlace& place);

// Every choice of every menu copy: "quit", "about", "toggle", "uninstall"; others are ignored.
void handle_menu_event(desktop::App&, const std::string& id);

// The tray picture compiled into the program (53 x 72 RGBA).
desktop::RgbaImage tray_picture();

// Builds the tray icon with the menu; a picture that cannot be used is dropped.
Result<void> build_tray(desktop::App&);

// quit_app and show_context_menu.
std::vector<desktop::CommandSpec> menu_commands();

} // namespace zuvo::lib
