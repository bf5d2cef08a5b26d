// Audio commands: audio_start, audio_stop, audio_clear and audio_list_devices (main thread).
#pragma once

#include <vector>

#include "audio/audio_state.h"
#include "desktop/app.h"
#include "desktop/commands.h"

namespace zuvo::audio {

std::vector<desktop::CommandSpec> commands();

// Takes the running session out and stops it completely, under the session lock.
void stop_audio_session(AudioState&);

// The bodies, for callers that hold the state directly.
desktop::Outcome audio_start(desktop::App&, AudioState&);
desktop::Outcome audio_clear(AudioState&);
OrderedJson audio_list_devices(const BackendFactory&);

} // namespace zuvo::audio
