// The application menu: five entries, one handler for tray and context menu alike.
#include "lib/app_menu.h"

#include "common/format.h"
#include "common/log.h"
#include "lib/second_instance.h"
#include "uninstall/uninstall.h"
#include "windows/windows.h"

namespace zuvo::lib {

extern const unsigned char k_tray_icon_rgba[];
extern const std::size_t k_tray_icon_rgba_size;

using desktop::MenuEntry;

desktop::Menu build_app_menu()
{
    return desktop::Menu {{
        MenuEntry::item("toggle", "Show / Hide"),
        MenuEntry::item("about", "About"),
        MenuEntry::separator(),
        MenuEntry::item("quit", "Quit Zuvo"),
        MenuEntry::item("uninstall", "Uninstall Zuvo\u2026"),
    }};
}

desktop::AlertOptions uninstall_confirmation(const uninstall::ProgramPlace& place)
{
    // Only a bundle goes to the Trash; a package stays with the package manager, any other program where it is.
    std::string what;
    if (place.package)
        what = zuvo::format("Zuvo will stop its background helper and remove itself from your login items. The {} package "
                            "stays installed; to remove it, run in a terminal:\n\nsudo apt remove {}", *place.package, *place.package);
    else if (place.bundle)
        what = "Zuvo will stop its background helper, remove itself from your login items and move to the Trash.";
    else if (place.program)
        what = zuvo::format("Zuvo will stop its background helper and remove itself from your login items. The program "
                            "itself stays where it is, in {}.", place.program->parent_path().string());
    else
        what = "Zuvo will stop its background helper and remove itself from your login items. The program itself stays "
               "where it is.";
    return desktop::AlertOptions {
        "Uninstall Zuvo?",
        what + "\n\nYou can also delete your settings, vocabulary and downloaded speech models.",
        desktop::AlertKind::Warning,
        {uninstall::k_button_uninstall, uninstall::k_button_uninstall_and_delete, uninstall::k_button_cancel},
        "uninstall", // asked again while open: the open question comes forward
        windows::k_chat,
    };
}

void handle_menu_event(desktop::App& app, const std::string& id)
{
    if (id == "quit") {
        app.exit(0);
    } else if (id == "about") {
        (void)emit_to_mascot(app, "tray:about");
    } else if (id == "toggle") {
        (void)emit_to_mascot(app, "tray:toggle");
    } else if (id == "uninstall") {
        desktop::show_alert(app, uninstall_confirmation(uninstall::program_place(app)),
            [&app](std::optional<std::string> answer) { uninstall::on_uninstall_answer(app, uninstall::DialogAnswer::of(answer)); });
    }
}

desktop::RgbaImage tray_picture()
{
    return desktop::RgbaImage {53, 72, std::vector<std::uint8_t>(k_tray_icon_rgba, k_tray_icon_rgba + k_tray_icon_rgba_size)};
}

Result<void> build_tray(desktop::App& app)
{
    desktop::TrayOptions options {k_tray_id, k_tray_tooltip, build_app_menu(), tray_picture()};
    // A picture that cannot be used is dropped without a word.
    auto tray = desktop::create_tray(app, std::move(options));
    if (!tray.ok()) {
        // No session bus means no tray host on this desktop; the application goes on without the icon.
        if (tray.error_text().starts_with("no session bus"))
            log::warn("app_lib", "{}", tray.error_text());
        else
            return tray.error();
    }
    return success();
}

std::vector<desktop::CommandSpec> menu_commands()
{
    using desktop::CommandContext;
    using desktop::Outcome;
    using desktop::Runs;
    return {
        {"quit_app", Runs::Main, [](CommandContext& ctx) {
             ctx.app.exit(0);
             return Outcome::success();
         }},
        {"show_context_menu", Runs::Main, [](CommandContext& ctx) {
             auto shown = desktop::popup_menu_at_pointer(ctx.app, build_app_menu(), ctx.call.view);
             return Outcome::from(shown);
         }},
    };
}

} // namespace zuvo::lib
