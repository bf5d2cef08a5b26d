// The tray icon: an id, an RGBA picture, a tooltip and a menu that opens on either click.
// Thread affinity: UI thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "desktop/menu.h"

namespace zuvo::desktop {

// Straight (not premultiplied) RGBA, rows from the top, 4 bytes per pixel.
struct RgbaImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;
};

struct TrayOptions {
    std::string id;
    std::string tooltip;
    Menu menu;
    std::optional<RgbaImage> icon;
};

class Tray {
public:
    virtual ~Tray() = default;
    virtual const std::string& id() const = 0;
};

// The session bus address that stands for none: the web host sets it where the session gives none,
// so that GLib and libdbus start no bus of their own.
inline constexpr const char* k_no_session_bus = "disabled:";

// Checks that the picture is width x height x 4 bytes; the error names what is wrong.
Result<void> check_rgba(const RgbaImage&);

// Builds the tray icon (a StatusNotifierItem with its menu on the session bus). A picture that cannot
// be used is dropped and the icon is built without one; `icon_error`, when given, receives why.
// The tray is kept as the application's managed state `Tray`. Fails when there is no session bus; a bus
// that goes away later takes the icon with it (with a warning), and the application goes on.
Result<std::shared_ptr<Tray>> create_tray(App&, TrayOptions, std::string* icon_error = nullptr);

} // namespace zuvo::desktop
