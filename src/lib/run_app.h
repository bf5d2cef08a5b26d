// run_app: the process start; builds the application or the summon listener and never returns.
#pragma once

#include <functional>
#include <memory>

#include "desktop/app_builder.h"
#include "lib/app_context.h"

namespace zuvo::lib {

[[noreturn]] void run_app(int argc, char** argv);

// The application's facilities, managed states and handlers, in the order they are built.
desktop::AppBuilder application_builder(int argc, char** argv, std::shared_ptr<const StartContext> context);

// Runs `build` on a new thread with an 8 MiB stack and waits for it. Stops the process when the
// thread cannot be made or joined, and with exit code 101 when `build` fails.
std::shared_ptr<const StartContext> build_context_on_start_thread(std::function<std::shared_ptr<const StartContext>()> build);

} // namespace zuvo::lib
