// AppContext: the fixed description of the application that the web host needs before anything runs.
// Thread affinity: built once at start, then read-only.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "desktop/assets.h"
#include "desktop/tray.h"

namespace zuvo::desktop {

// Which page-side facility commands ("event|emit", "window|start_dragging"...) pages may call,
// and from which windows. Only pages served from our own scheme are granted anything.
struct Capability {
    std::vector<std::string> windows; // window labels (exact names)
    std::set<std::string> commands;   // "<facility>|<command>"

    bool allows(const std::string& window, const std::string& command) const;
};

struct AppContext {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string description;
    // Sent as the Content-Security-Policy header of every HTML page.
    std::string content_security_policy;
    AssetTable assets;
    Capability capability;
    // The icon of every window that sets none of its own (32 x 32).
    std::optional<RgbaImage> window_icon;
};

// The scheme and origin of our own pages.
inline constexpr const char* k_page_scheme = "zuvo";
inline constexpr const char* k_page_origin = "zuvo://localhost";

// Whether `uri` is one of our own pages (zuvo://localhost/...).
bool is_own_page(std::string_view uri);

} // namespace zuvo::desktop
