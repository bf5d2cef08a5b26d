// The framework's facilities as build steps.
#include "desktop/facilities.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "common/app_paths.h"
#include "common/file_io.h"
#include "common/log.h"
#include "desktop/store.h"

namespace zuvo::desktop {

AppBuilder::Step logging_facility(std::optional<std::filesystem::path> file, std::uintmax_t max_bytes)
{
    // Nothing happens until the builder runs the step, so the path is moved into it. Only a folder
    // that cannot be made fails the step.
    return [file = std::move(file), max_bytes](App&) -> Result<void> {
        log::set_stdout_enabled(true);
        if (file) {
            const auto folder = file->parent_path();
            // Its parent is not made. Made for its user alone, as an earlier version's is made now.
            if (::mkdir(folder.c_str(), k_private_folder_mode) != 0 && errno != EEXIST)
                return Error(format("cannot create {}: {}", folder.string(), errno_text(errno)), errno);
            log::add_file_sink(*file, max_bytes);
            // Failing to tighten the folder is only a warning; the file sink is already added, so
            // logging goes on.
            if (auto tightened = make_private(folder); !tightened.ok())
                log::warn("app_lib", "{}", tightened.error_text());
        }
        return success();
    };
}

AppBuilder::Step store_facility(std::chrono::milliseconds save_delay)
{
    return [save_delay](App& app) -> Result<void> {
        // Made (and made private) before anything is written into it.
        if (auto made = ensure_app_data_dir(); !made.ok())
            log::warn("app_lib", "{}", made.error_text());
        auto dir = app_data_dir();
        // Without a data folder the state is still managed, built from the error, so the step
        // succeeds and code that looks up `Stores` finds it.
        auto stores = dir.ok() ? std::make_shared<Stores>(*dir, save_delay) : std::make_shared<Stores>(dir.error());
        app.states().manage(stores, StateRegistry::OnDuplicate::Abort);
        // The hook holds the stores weakly, so it does not prolong their life; if they are already
        // gone there is nothing to flush.
        app.add_exit_hook([weak = std::weak_ptr<Stores>(stores)] {
            if (auto s = weak.lock())
                s->flush();
        });
        return success();
    };
}

InstanceMessage this_start(int argc, char** argv)
{
    InstanceMessage message;
    // Skips the program name in argv[0]: "app a.txt -x" gives {"a.txt", "-x"}.
    for (int i = 1; i < argc; ++i)
        message.args.emplace_back(argv[i]);
    // With an error code the lookup does not throw: if the working directory was removed, `cwd` is
    // empty.
    std::error_code ec;
    message.cwd = std::filesystem::current_path(ec).string();
    return message;
}

} // namespace zuvo::desktop
