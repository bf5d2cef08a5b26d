// The tray icon over libayatana-appindicator: the picture goes to a private PNG file, which is how the
// indicator takes an icon; choices from its menu reach the application's menu handler.
#include "desktop/tray.h"

#include <libayatana-appindicator/app-indicator.h>

#include <cstdlib>
#include <string_view>

#include <glib/gstdio.h>

#include "common/format.h"
#include "common/log.h"
#include "desktop/app.h"
#include "desktop/gobject_ptr.h"
#include "desktop/menu_gtk.h"

namespace zuvo::desktop {

namespace {

class AppIndicatorTray final : public Tray {
public:
    AppIndicatorTray(std::string id, GObjectPtr<GDBusConnection> bus, GObjectPtr<AppIndicator> indicator, GObjectPtr<GtkMenu> menu,
                     std::string icon_dir, std::string icon_file)
        : m_id(std::move(id)), m_bus(std::move(bus)), m_indicator(std::move(indicator)), m_menu(std::move(menu)),
          m_icon_dir(std::move(icon_dir)), m_icon_file(std::move(icon_file))
    {
        g_signal_connect(m_bus.get(), "closed", G_CALLBACK(on_bus_closed), this);
    }
    ~AppIndicatorTray() override
    {
        g_signal_handlers_disconnect_by_data(m_bus.get(), this);
        m_indicator.reset();
        gtk_widget_destroy(GTK_WIDGET(m_menu.get()));
        if (!m_icon_file.empty())
            g_remove(m_icon_file.c_str());
        if (!m_icon_dir.empty())
            g_rmdir(m_icon_dir.c_str());
    }
    const std::string& id() const override { return m_id; }

private:
    // The tray host is on that bus, so the icon is gone with it; the application goes on.
    static void on_bus_closed(GDBusConnection*, gboolean, GError* error, gpointer data)
    {
        auto* tray = static_cast<AppIndicatorTray*>(data);
        log::warn("app_lib::tray", "the session bus went away ({}); going on without the tray icon",
            error ? error->message : "closed");
        tray->m_indicator.reset();
    }

    std::string m_id;
    // The process's shared session bus, held so that it stays the one every user of it gets: its
    // closing must not end the process (GLib's default for that connection).
    GObjectPtr<GDBusConnection> m_bus;
    GObjectPtr<AppIndicator> m_indicator;
    GObjectPtr<GtkMenu> m_menu;
    std::string m_icon_dir;
    std::string m_icon_file;
};

// Writes the picture as a PNG into a new private folder; the file's path, or why not.
Result<std::pair<std::string, std::string>> write_icon(const std::string& id, const RgbaImage& image)
{
    ZUVO_TRY(check_rgba(image));
    g_autoptr(GError) error = nullptr;
    g_autofree gchar* dir = g_dir_make_tmp((id + "-XXXXXX").c_str(), &error);
    if (!dir)
        return gerror_to_error("cannot create the tray icon folder", error);
    std::string folder(dir);
    std::string file = folder + "/" + id + ".png";
    GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(image.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, image.width,
        image.height, image.width * 4, nullptr, nullptr));
    if (!pixbuf || !gdk_pixbuf_save(pixbuf.get(), file.c_str(), "png", &error, nullptr)) {
        g_rmdir(folder.c_str());
        return gerror_to_error("cannot write the tray icon", error);
    }
    return std::pair {folder, file};
}

} // namespace

Result<void> check_rgba(const RgbaImage& image)
{
    if (image.width <= 0 || image.height <= 0)
        return Error(zuvo::format("the picture has no size ({}x{})", image.width, image.height));
    auto want = static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4;
    if (image.pixels.size() != want)
        return Error(zuvo::format("the picture has {} bytes, {}x{} RGBA needs {}", image.pixels.size(), image.width,
            image.height, want));
    return success();
}

Result<std::shared_ptr<Tray>> create_tray(App& app, TrayOptions options, std::string* icon_error)
{
    if (options.id.empty())
        return Error("a tray icon needs an id");
    // Without a session bus no tray host can show the icon (and the indicator library would only
    // complain on standard error): the application goes on without one.
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address || !*address || std::string_view(address) == k_no_session_bus)
        return Error("no session bus for the tray icon: the session has none (DBUS_SESSION_BUS_ADDRESS is not set)");
    g_autoptr(GError) bus_error = nullptr;
    GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &bus_error));
    if (!bus)
        return gerror_to_error("no session bus for the tray icon", bus_error);
    // The indicator library takes this same connection; by default its closing raises SIGTERM.
    g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
    // The web views bring GTK up first; a tray on its own does it here.
    if (!gdk_display_get_default() && !gtk_init_check(nullptr, nullptr))
        return Error("cannot open the display for the tray icon");
    std::string icon_dir, icon_file;
    if (options.icon) {
        auto written = write_icon(options.id, *options.icon);
        if (written.ok()) {
            icon_dir = written->first;
            icon_file = written->second;
        } else if (icon_error) {
            *icon_error = written.error_text();
        }
    }
    GObjectPtr<AppIndicator> indicator(app_indicator_new(options.id.c_str(), icon_file.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
    if (!indicator)
        return Error("cannot create the tray icon");
    if (!icon_file.empty())
        app_indicator_set_icon_full(indicator.get(), icon_file.c_str(), options.tooltip.c_str());
    app_indicator_set_title(indicator.get(), options.tooltip.c_str());
    auto menu = build_gtk_menu(app, options.menu);
    // Status-notifier hosts open the menu on a left and a right click alike.
    app_indicator_set_menu(indicator.get(), menu.get());
    app_indicator_set_status(indicator.get(), APP_INDICATOR_STATUS_ACTIVE);
    std::shared_ptr<Tray> tray = std::make_shared<AppIndicatorTray>(options.id, std::move(bus), std::move(indicator), std::move(menu), icon_dir, icon_file);
    app.states().manage<Tray>(tray);
    return tray;
}

} // namespace zuvo::desktop
