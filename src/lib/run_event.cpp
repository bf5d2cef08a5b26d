// The exit steps. Every failure here is ignored or ends in one warning: the exit always goes on.
#include "lib/run_event.h"

#include "listener/agent.h"
#include "ollama/commands.h"
#include "ollama/ollama_state.h"

namespace zuvo::lib {

void stop_started_model_server(desktop::App& app)
{
    if (auto ollama = app.states().try_get<ollama::OllamaState>())
        ollama::stop_started_server(*ollama);
}

void handle_run_event(desktop::App& app, desktop::RunEvent event)
{
    if (event != desktop::RunEvent::Exit)
        return;
    stop_started_model_server(app);
    listener::hand_summon_to_listener();
}

} // namespace zuvo::lib
