// The exit steps. Every failure here is ignored or ends in one warning: the exit always goes on.
#include "lib/run_event.h"

#include "common/log.h"
#include "listener/agent.h"
#include "ollama/ollama_state.h"

namespace zuvo::lib {

void stop_started_model_server(desktop::App& app)
{
    auto ollama = app.states().try_get<ollama::OllamaState>();
    if (!ollama)
        return;
    auto child = ollama->take_child();
    if (!child)
        return;
    child->kill_and_reap();
    log::info("app_lib::ollama::commands", "stopped the Ollama server that Zuvo started");
}

void handle_run_event(desktop::App& app, desktop::RunEvent event)
{
    if (event != desktop::RunEvent::Exit)
        return;
    stop_started_model_server(app);
    listener::hand_summon_to_listener();
}

} // namespace zuvo::lib
