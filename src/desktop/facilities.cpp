// The framework's facilities as build steps.
#include "desktop/facilities.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "common/app_paths.h"
#include "common/log.h"
#include "desktop/store.h"

namespace zuvo::desktop {

AppBuilder::Step single_instance_facility(InstanceMessage mine, SecondInstanceHandler on_second_instance)
{
    return [mine = std::move(mine), handler = std::move(on_second_instance)](App& app) -> Result<void> {
        auto dir = instance_dir();
        if (!dir.ok())
            return dir.error();
        auto instance = SingleInstance::acquire(app, *dir, mine, handler);
        if (!instance.ok()) {
            if (instance.error_text().rfind("cannot reach the running instance", 0) == 0) {
                std::fprintf(stderr, "Zuvo is already running, but %s\n", instance.error_text().c_str() + std::strlen("cannot "));
                std::fflush(stderr);
                std::_Exit(1);
            }
            return instance.error();
        }
        if ((*instance)->role() == SingleInstance::Role::Secondary) {
            std::fflush(stdout);
            std::_Exit(0);
        }
        app.states().manage(std::shared_ptr<SingleInstance>(std::move(instance).value()), StateRegistry::OnDuplicate::Abort);
        return success();
    };
}

AppBuilder::Step logging_facility(std::optional<std::filesystem::path> file, std::uintmax_t max_bytes)
{
    return [file = std::move(file), max_bytes](App&) -> Result<void> {
        log::set_stdout_enabled(true);
        if (file) {
            std::error_code ec;
            std::filesystem::create_directory(file->parent_path(), ec); // its parent is not made
            if (ec)
                return Error(format("cannot create {}: {}", file->parent_path().string(), ec.message()), ec.value());
            log::add_file_sink(*file, max_bytes);
        }
        return success();
    };
}

AppBuilder::Step store_facility(std::chrono::milliseconds save_delay)
{
    return [save_delay](App& app) -> Result<void> {
        auto dir = app_data_dir();
        auto stores = dir.ok() ? std::make_shared<Stores>(*dir, save_delay) : std::make_shared<Stores>(dir.error());
        app.states().manage(stores, StateRegistry::OnDuplicate::Abort);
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
    for (int i = 1; i < argc; ++i)
        message.args.emplace_back(argv[i]);
    std::error_code ec;
    message.cwd = std::filesystem::current_path(ec).string();
    return message;
}

} // namespace zuvo::desktop
