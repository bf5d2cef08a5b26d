// handle_run_event: on the final exit event, stop the model server this application started and hand
// the summon back to the background listener.
// Thread affinity: UI thread.
#pragma once

#include "desktop/app.h"

namespace zuvo::lib {

void handle_run_event(desktop::App&, desktop::RunEvent);

// The first exit step alone: kill and reap the held model-server child, if any.
void stop_started_model_server(desktop::App&);

} // namespace zuvo::lib
