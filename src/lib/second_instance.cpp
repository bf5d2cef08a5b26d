// A second start of the application becomes a summon of the running one.
#include "lib/second_instance.h"

#include "common/log.h"
#include "lib/start.h"

namespace zuvo::lib {

Result<void> emit_to_mascot(desktop::App& app, std::string_view event)
{
    app.emit_to("mascot", std::string(event), "null");
    return success();
}

void on_second_instance(desktop::App& app, desktop::InstanceMessage)
{
    log::info("app_lib", "a second Zuvo was started; bringing the first one forward");
    // Before the mascot page listens (a second start in the same instant as the first) an event
    // would be lost: the summon waits for the page to ask, as a start's --summon does.
    if (!keep_summon_until_asked())
        (void)emit_to_mascot(app, "hotkey:summon");
}

} // namespace zuvo::lib
