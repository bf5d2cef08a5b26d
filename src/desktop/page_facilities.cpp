// Page facilities collected while the application is built, attached once the web host is up.
#include "desktop/page_facilities.h"

#include <utility>
#include <vector>

#include "common/log.h"
#include "desktop/autostart.h"
#include "desktop/dialogs.h"
#include "desktop/http_fetch.h"

namespace zuvo::desktop {

namespace {

// Lives in the application's state, so that build steps which know nothing of each other can add
// to one list.
struct PendingFacilities {
    std::vector<std::pair<std::string, FacilityHandler>> handlers;
};

// Created on first use, so the facility steps can run in any order and none has to set up the
// list.
PendingFacilities& pending(App& app)
{
    if (!app.states().try_get<PendingFacilities>())
        app.states().manage(std::make_shared<PendingFacilities>());
    return *app.states().get<PendingFacilities>();
}

} // namespace

AppBuilder::Step http_facility()
{
    return [](App& app) -> Result<void> {
        // Both handlers share this one fetcher: a cancel can only find a request in the same table
        // of running ids.
        auto fetcher = std::make_shared<HttpFetcher>();
        app.states().manage<HttpFetcher>(fetcher, StateRegistry::OnDuplicate::Abort);
        auto& p = pending(app);
        p.handlers.emplace_back("http|fetch", http_fetch_handler(app, fetcher));
        p.handlers.emplace_back("http|fetch_cancel", http_cancel_handler(fetcher));
        return success();
    };
}

AppBuilder::Step autostart_facility(std::string name)
{
    return [name](App& app) -> Result<void> {
        // Without the executable's path there is nothing to register, so the step fails here.
        auto exe = current_executable();
        ZUVO_TRY(exe);
        auto autostart = std::make_shared<Autostart>(name, *exe);
        // A failed rewrite is only logged; the facility is still offered and the build goes on.
        if (auto refreshed = autostart->refresh(); !refreshed.ok())
            log::warn("app_lib::autostart", "could not rewrite the autostart entry: {}", refreshed.error_text());
        app.states().manage<Autostart>(autostart, StateRegistry::OnDuplicate::Abort);
        auto& p = pending(app);
        for (const char* what : {"enable", "disable", "is_enabled"})
            p.handlers.emplace_back(std::string("autostart|") + what, autostart_handler(autostart, what));
        return success();
    };
}

AppBuilder::Step dialog_facility()
{
    return [](App& app) -> Result<void> {
        auto& p = pending(app);
        p.handlers.emplace_back("dialog|open", dialog_open_handler(app));
        p.handlers.emplace_back("dialog|save", dialog_save_handler(app));
        p.handlers.emplace_back("dialog|message", dialog_message_handler(app));
        return success();
    };
}

// Has to run after the facility steps, since it hands over just what they have collected so far.
// With no such step it does nothing.
void attach_page_facilities(App& app, WebHost& host)
{
    auto collected = app.states().try_get<PendingFacilities>();
    if (!collected)
        return;
    for (auto& [name, handler] : collected->handlers)
        host.add_facility(name, handler);
    // Emptied so that a second call does not register the same handlers again.
    collected->handlers.clear();
}

} // namespace zuvo::desktop
