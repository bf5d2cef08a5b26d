// The listener's start entry and kickstart.
#include "listener/agent.h"

#include "common/app_paths.h"
#include "common/log.h"
#include "common/process.h"
#include "desktop/autostart.h"
#include "listener/running_lock.h"

namespace zuvo::listener {

namespace fs = std::filesystem;

Result<fs::path> agent_entry_path()
{
    auto dir = desktop::autostart_dir();
    ZUVO_TRY(dir);
    return *dir / (std::string(k_agent_label) + ".desktop");
}

Result<void> kickstart_listener()
{
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        return Error(zuvo::format("cannot find Zuvo: {}", ec.message()));
    return process::spawn_detached(process::Command(exe.string(), {"--summon-listener"}));
}

void hand_summon_to_listener()
{
    constexpr const char* target = "app_lib::listener::agent";
    auto folder = ensure_app_data_dir();
    if (!folder.ok())
        return;
    if (is_lock_held(*folder / k_listener_lock))
        return;
    auto entry = agent_entry_path();
    if (!entry.ok()) {
        log::warn(target, "summon listener could not be started: {}", entry.error_text());
        return;
    }
    std::error_code ec;
    if (!fs::exists(*entry, ec))
        return;
    if (auto started = kickstart_listener(); !started.ok())
        log::warn(target, "summon listener could not be started: {}", started.error_text());
}

} // namespace zuvo::listener
