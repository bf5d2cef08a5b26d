// Process start (placeholder until the application build lands): the context, the web host,
// the dispatcher and the window steps of the setup step.
#include "lib/run_app.h"

#include <cstdio>
#include <cstdlib>

#include "common/app_paths.h"
#include "desktop/app.h"
#include "desktop/store.h"
#include "desktop/web_host.h"
#include "lib/app_context.h"
#include "lib/dispatcher.h"
#include "windows/windows.h"

namespace zuvo::lib {

void run_app(int, char**)
{
    auto context = build_app_context();
    desktop::App app;
    if (auto dir = ensure_app_data_dir(); dir.ok()) {
        auto stores = std::make_shared<desktop::Stores>(*dir);
        app.states().manage(stores);
        app.add_exit_hook([stores] { stores->flush(); });
    }
    auto host = desktop::WebHost::install(app, context);
    if (!host.ok()) {
        std::fprintf(stderr, "error while building the application: %s\n", host.error_text().c_str());
        std::exit(1);
    }
    app.set_command_handler(make_command_handler(app, command_table()));
    app.set_setup([](desktop::App& a) -> Result<void> {
        auto mascot = windows::create_windows(a);
        ZUVO_TRY(mascot);
        return success();
    });
    std::exit(app.run());
}

} // namespace zuvo::lib
