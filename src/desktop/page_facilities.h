// The page-side facilities as build steps (web requests, start at login, dialogs). Each step keeps its
// handlers until the web host exists; attach_page_facilities then hands them to the host's router.
// Thread affinity: UI thread, while the application is built.
#pragma once

#include <string>

#include "desktop/app_builder.h"
#include "desktop/web_host.h"

namespace zuvo::desktop {

// "http|fetch" and "http|fetch_cancel", limited to the local model server.
AppBuilder::Step http_facility();
// "autostart|enable", "autostart|disable", "autostart|is_enabled" for this executable, entry `name`.
AppBuilder::Step autostart_facility(std::string name);
// "dialog|open", "dialog|save", "dialog|message".
AppBuilder::Step dialog_facility();

void attach_page_facilities(App&, WebHost&);

} // namespace zuvo::desktop
