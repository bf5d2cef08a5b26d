// Process start: the context on its own 8 MiB thread, the argument scan, then the summon listener
// or the application with its facilities, states and handlers, in their fixed order.
#include "lib/run_app.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

#include "audio/audio_state.h"
#include "common/app_paths.h"
#include "common/log.h"
#include "common/test_endpoints.h"
#include "desktop/app_builder.h"
#include "desktop/autostart.h"
#include "desktop/facilities.h"
#include "desktop/shortcuts.h"
#include "desktop/start_failure.h"
#include "desktop/web_host.h"
#include "download/download_state.h"
#include "desktop/menu.h"
#include "desktop/page_facilities.h"
#include "lib/app_menu.h"
#include "lib/dispatcher.h"
#include "lib/run_event.h"
#include "lib/second_instance.h"
#include "lib/setup_app.h"
#include "lib/start.h"
#include "listener/listener_run.h"
#include "ollama/ollama_state.h"
#include "stt/final_pass_state.h"
#include "stt/stt_state.h"
#include "updates/update_state.h"

namespace zuvo::lib {

namespace fs = std::filesystem;

namespace {

// 8 * 1024 * 1024 is 8388608 bytes. The error text for a failed thread start repeats the size in
// words, so change both together.
constexpr std::size_t k_context_stack = 8 * 1024 * 1024;

// For failures with no way on: one line on standard error, then exit code 1. As it never returns,
// callers need no branch for the failed value after it.
[[noreturn]] void stop(const std::string& message)
{
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::exit(1);
}

// Shared by the starting thread and the new one without a lock: the new thread fills it, and the
// starter reads it only after the join.
struct ContextJob {
    std::function<std::shared_ptr<const StartContext>()> build;
    std::shared_ptr<const StartContext> context;
    std::string failure;
};

// Has the signature that pthread_create wants. An exception leaving a thread function would
// terminate the process, so each one becomes text in `failure`.
void* run_context_job(void* data)
{
    auto* job = static_cast<ContextJob*>(data);
    try {
        job->context = job->build();
        // A null context counts as a failure here, because application_builder dereferences it
        // without a check.
        if (!job->context)
            job->failure = "no context was built";
    } catch (const std::exception& e) {
        job->failure = e.what();
    } catch (...) {
        job->failure = "unknown failure";
    }
    return nullptr;
}

// The listener-only program takes this process over when it is installed: same process, same command
// line (our path first, so that it knows the program it opens), none of the application's libraries.
// Without it (or when it cannot be run) the listener runs here.
[[noreturn]] void run_listener()
{
    // If our own path cannot be found, `program` stays empty, no listener program is looked for,
    // and the listener runs here with the empty path.
    auto exe = desktop::current_executable();
    fs::path program = exe.ok() ? *exe : fs::path();
    if (auto lean = exe.ok() ? listener::listener_program_of(program) : std::nullopt) {
        std::string self = program.string();
        std::string flag = "--summon-listener";
        // execv wants writable char pointers and a closing null. `self` and `flag` are named
        // strings so that their text is still alive during the call.
        char* args[] = {self.data(), flag.data(), nullptr};
        ::execv(lean->c_str(), args); // the exit signals stay held until it catches them itself
        // Reached only when execv failed, since a successful call replaces this process and does
        // not come back.
        std::fprintf(stderr, "cannot run %s: %s; the listener runs in this program\n", lean->c_str(), std::strerror(errno));
    }
    // Handlers first, release second: a stop request held since run_app then meets a handler
    // instead of the signal's default action, which would end the process at once.
    desktop::catch_exit_signals();
    desktop::hold_exit_signals(false);
    listener::run_listener_application(program);
}

[[noreturn]] void run_application(int argc, char** argv, std::shared_ptr<const StartContext> context)
{
    auto built = application_builder(argc, argv, std::move(context)).build();
    if (!built.ok()) {
        desktop::report_start_failure("the application could not be built: " + built.error_text());
        std::exit(1);
    }
    // Refers into `built`, which stays alive throughout: std::exit does not unwind this function,
    // so the application is not destroyed here on the way out.
    auto& app = **built;
    app.route_exit_signals();
    app.set_run_event_handler(handle_run_event);
    std::exit(app.run());
}

} // namespace

// The order carries dependencies. The single-instance step comes first, so a second start is dealt
// with before stores or web views are set up. The store precedes setup, which loads the settings,
// and the web views precede the dispatcher, which looks up their host.
desktop::AppBuilder application_builder(int argc, char** argv, std::shared_ptr<const StartContext> context)
{
    desktop::AppBuilder builder;
    builder.step("single instance", desktop::single_instance_facility(desktop::this_start(argc, argv), on_second_instance))
        .step("logging", desktop::logging_facility())
        .step("test endpoints", [](desktop::App&) { return load_test_endpoints(); })
        .step("store", desktop::store_facility())
        .step("global shortcuts", [](desktop::App& app) {
            desktop::install_global_shortcuts(app);
            return success();
        })
        .step("web requests", desktop::http_facility())
        .step("start at login", desktop::autostart_facility(context->identity.product_name))
        .step("dialogs", desktop::dialog_facility())
        .step("web views", [context](desktop::App& app) -> Result<void> {
            auto host = desktop::WebHost::install(app, context->web);
            // A host that cannot be installed fails this step, and the page facilities are
            // attached only to one that exists.
            ZUVO_TRY(host);
            desktop::attach_page_facilities(app, **host);
            return success();
        })
        .manage<audio::AudioState>("AudioState", std::make_shared<audio::AudioState>())
        .manage<download::DownloadState>("DownloadState", std::make_shared<download::DownloadState>())
        .manage<updates::UpdateState>("UpdateState", std::make_shared<updates::UpdateState>())
        .manage<stt::SttState>("SttState", std::make_shared<stt::SttState>())
        .manage<ollama::OllamaState>("OllamaState", [] {
            auto state = ollama::OllamaState::create();
            if (!state.ok())
                stop("HTTP client for Ollama: " + state.error_text());
            return state;
        })
        .manage<stt::FinalPassState>("FinalPassState", std::make_shared<stt::FinalPassState>())
        .step("command dispatcher", [](desktop::App& app) {
            // Needs the WebHost from the "web views" step and would find none if moved above it.
            app.state<desktop::WebHost>()->router().set_commands(desktop::CommandTable(command_table()));
            return success();
        })
        .step("menu handler", [](desktop::App& app) {
            desktop::set_menu_event_handler(app, handle_menu_event);
            return success();
        })
        .step("setup", [](desktop::App& app) {
            // This step only registers the setup function; setup_app itself runs when the
            // application calls it.
            app.set_setup([](desktop::App& a) -> Result<void> {
                if (auto done = setup_app(a); !done.ok()) {
                    desktop::report_start_failure("Failed to setup app: " + done.error_text());
                    // _Exit skips exit handlers and static destructors, unlike the std::exit used
                    // for a failed build: by now setup may have started watches and created
                    // windows.
                    std::_Exit(1);
                }
                return success();
            });
            return success();
        });
    return builder;
}

std::shared_ptr<const StartContext> build_context_on_start_thread(std::function<std::shared_ptr<const StartContext>()> build)
{
    // Lives on this stack while the other thread writes to it, so the function must not return
    // before the join.
    ContextJob job {std::move(build), nullptr, {}};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, k_context_stack);
    pthread_t thread;
    int created = pthread_create(&thread, &attr, run_context_job, &job);
    // The attributes are no longer needed once the call has returned, whether or not a thread was
    // made, so both paths release them here.
    pthread_attr_destroy(&attr);
    if (created != 0)
        stop("unable to create thread with 8MiB stack");
    int joined = pthread_join(thread, nullptr);
    // The pthread calls return their error number and do not set errno, hence strerror(joined).
    if (joined != 0)
        stop(std::string("failed to join thread: ") + std::strerror(joined));
    if (!job.failure.empty()) {
        std::fprintf(stderr, "the generated application context failed during its creation: %s\n", job.failure.c_str());
        std::fflush(stderr);
        std::exit(101);
    }
    return job.context;
}

void run_app(int argc, char** argv)
{
    // Scanned before anything else, because the treatment of exit signals depends on the mode.
    auto mode = scan_arguments(argc, argv);
    // A stop request while we start up still takes the clean exit path. A listener keeps it pending
    // for the listener program this process becomes: a handler here would take it with this image.
    if (mode.summon_listener)
        desktop::hold_exit_signals(true);
    else
        desktop::catch_exit_signals();
    // Built in listener mode too, although run_listener does not take it: a context that fails
    // stops the listener as well, with code 101.
    auto context = build_context_on_start_thread(build_app_context);
    if (mode.summon_listener)
        run_listener();
    // Noted before the application is built, so the summon is already waiting when the mascot page
    // asks for it.
    if (mode.summon)
        set_launch_summon();
    run_application(argc, argv, std::move(context));
}

} // namespace zuvo::lib
