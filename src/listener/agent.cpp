// The listener's XDG autostart entry, its start and its stop.
#include "listener/agent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>

#include "common/app_paths.h"
#include "common/clock.h"
#include "common/file_io.h"
#include "common/log.h"
#include "common/process.h"
#include "desktop/autostart.h"
#include "listener/agent_launchd.h"
#include "listener/listener_run.h"
#include "listener/listener_stop.h"
#include "listener/running_lock.h"

namespace zuvo::listener {

namespace fs = std::filesystem;

namespace {

constexpr const char* k_target = "app_lib::listener::agent";
// How long the registration waits for the listener it started to take its lock.
constexpr auto k_start_wait = std::chrono::seconds(10);

// The listener's lock in the data folder, found without creating the folder.
Result<fs::path> listener_lock_path()
{
    auto folder = app_data_dir();
    ZUVO_TRY(folder);
    return *folder / k_listener_lock;
}

// Whether a listener of this user holds its lock: one of another user's (or any other process) holding
// it is no listener of ours.
bool listener_running()
{
    auto lock = listener_lock_path();
    if (!lock.ok())
        return false;
    std::error_code ec;
    if (!fs::exists(*lock, ec))
        return false;
    auto holder = summon_listener_holding(*lock);
    return holder.ok() && holder->has_value();
}

// What holds the listener's lock when that is not a listener of this user's; none otherwise.
std::optional<std::string> lock_held_by_another()
{
    auto lock = listener_lock_path();
    std::error_code ec;
    if (!lock.ok() || !fs::exists(*lock, ec))
        return std::nullopt;
    auto holder = summon_listener_holding(*lock);
    if (holder.ok())
        return std::nullopt;
    return holder.error_text();
}

// Whether the running listener's program file is not the one installed beside `program` now.
bool listener_runs_older_program(const fs::path& program)
{
    auto lock = listener_lock_path();
    if (!lock.ok())
        return false;
    auto holder = summon_listener_holding(*lock);
    return holder.ok() && *holder && !runs_program(**holder, listener_program_of(program).value_or(program));
}

Result<process::Command> listener_command()
{
    auto exe = desktop::current_executable();
    if (!exe.ok())
        return Error(zuvo::format("cannot find Zuvo: {}", exe.error_text()));
    return process::Command(exe->string(), {"--summon-listener"});
}

// Starts the listener and answers once a listener holds the lock, or the one started has ended (another
// one runs, or it could not start), or k_start_wait is over. Until it has opened its lock file, a listener
// that is starting is found by no stop: an uninstall right after the registration would miss it.
Result<void> start_listener_and_wait()
{
    auto command = listener_command();
    ZUVO_TRY(command);
    auto started = process::Child::spawn_in_session(*command);
    ZUVO_TRY(started);
    const auto deadline = Clock::real().now() + k_start_wait;
    auto lock = listener_lock_path();
    while (lock.ok() && Clock::real().now() < deadline && !started->try_wait()) {
        // Looked at without a probe's lock, which the listener taking its own would find busy.
        if (auto file = file_id(*lock); file && own_flock_holder(*file))
            break;
        Clock::real().sleep_for(std::chrono::milliseconds(20));
    }
    started->leave_running();
    return success();
}

// Starts the listener when the lock is held by something that is not a listener of this user's (it
// takes a new lock file in place of one that another user's process holds), and says what held it.
Result<void> start_in_place_of(const std::string& holder)
{
    log::warn(k_target, "summon listener: {}; starting this user's own", holder);
    ZUVO_TRY(start_listener_and_wait());
    if (auto still = lock_held_by_another())
        return Error(zuvo::format("the summon listener cannot run: {}", *still));
    return success();
}

// Both pages ask for the registration as they load: one at a time, so the later one finds the entry
// written instead of racing the earlier one's replacement of the file.
std::mutex g_entry_mutex;

class XdgListenerAgent final : public ListenerAgent {
public:
    Result<void> register_agent(const std::string&) override
    {
        std::lock_guard lock(g_entry_mutex);
        auto exe = desktop::current_executable();
        if (!exe.ok())
            return Error(zuvo::format("cannot find Zuvo: {}", exe.error_text()));
        auto path = agent_entry_path();
        ZUVO_TRY(path);
        desktop::Autostart entry(k_agent_label, *exe, {"--summon-listener"});
        std::string text = entry.entry_text();
        if (auto current = read_file(*path, text.size()); current.ok() && *current == text) { // a longer one differs
            // Unchanged: make sure it runs, the program installed now (an upgrade renames a new file
            // over the one a running listener was started from); one that does is not restarted.
            if (auto other = lock_held_by_another()) {
                ZUVO_TRY(start_in_place_of(*other));
            } else if (!listener_running()) {
                ZUVO_TRY(start_listener_and_wait());
            } else if (listener_runs_older_program(*exe)) {
                auto lock = listener_lock_path();
                ZUVO_TRY(lock);
                ZUVO_TRY(stop_summon_listener(*lock));
                ZUVO_TRY(start_listener_and_wait());
            }
        } else {
            ZUVO_TRY(write_entry(*path, text));
            if (auto lock = listener_lock_path(); lock.ok())
                (void)stop_summon_listener(*lock); // a listener of the old entry goes; none running is fine
            if (auto other = lock_held_by_another())
                ZUVO_TRY(start_in_place_of(*other));
            else
                ZUVO_TRY(start_listener_and_wait());
        }
        log::info(k_target, "summon listener registered");
        return success();
    }

    Result<void> unregister_agent() override
    {
        std::lock_guard lock(g_entry_mutex);
        // Not only a listener holding the lock: one handing over to a new program holds none for a while.
        auto lock_path = listener_lock_path();
        std::error_code ec;
        if (lock_path.ok() && fs::exists(*lock_path, ec)) {
            if (auto stopped = stop_summon_listener(*lock_path); !stopped.ok())
                return Error(zuvo::format("could not stop the summon listener: {}", stopped.error_text()));
        }
        auto path = agent_entry_path();
        ZUVO_TRY(path);
        ZUVO_TRY(remove_entry(*path));
        log::info(k_target, "summon listener stopped and unregistered");
        return success();
    }

    void kick() override { hand_summon_to_listener(); }
};

} // namespace

std::shared_ptr<ListenerAgent> system_listener_agent()
{
#ifdef __APPLE__
    return std::make_shared<LaunchdListenerAgent>(LaunchdSetup {});
#else
    return std::make_shared<XdgListenerAgent>();
#endif
}

Result<void> register_listener_agent(const std::string& bundle_identifier) { return system_listener_agent()->register_agent(bundle_identifier); }
Result<void> unregister_listener_agent() { return system_listener_agent()->unregister_agent(); }
void kick_listener_agent() { system_listener_agent()->kick(); }

Result<fs::path> agent_entry_path()
{
    auto dir = desktop::autostart_dir();
    ZUVO_TRY(dir);
    return *dir / (std::string(k_agent_label) + ".desktop");
}

Result<void> kickstart_listener()
{
    auto command = listener_command();
    ZUVO_TRY(command);
    return process::spawn_detached(*command);
}

void hand_summon_to_listener()
{
    // Found, never created: after an uninstall that deleted the data the exit must not put it back.
    // A missing folder or lock file means no listener runs.
    if (listener_running())
        return;
    auto entry = agent_entry_path();
    if (!entry.ok()) {
        log::warn(k_target, "summon listener could not be started: {}", entry.error_text());
        return;
    }
    std::error_code ec;
    if (!fs::exists(*entry, ec))
        return;
    if (auto started = kickstart_listener(); !started.ok())
        log::warn(k_target, "summon listener could not be started: {}", started.error_text());
}

std::vector<desktop::CommandSpec> commands()
{
    using desktop::CommandContext;
    using desktop::Outcome;
    return {
        {"summon_listener_ensure", desktop::Runs::Task, [](CommandContext&) {
             std::string identifier = k_bundle_identifier; // copied before the task leaves the caller
             auto registered = register_listener_agent(identifier);
             if (!registered.ok())
                 return Outcome::failure(registered.error_text());
             return Outcome::success();
         }},
    };
}

} // namespace zuvo::listener
