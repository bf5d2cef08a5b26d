// The live recognition commands stt_start and stt_stop, and the speech module's command rows.
// Both run as tasks (they wait for a model load or a thread).
#pragma once

#include <vector>

#include "common/result.h"
#include "desktop/commands.h"

namespace zuvo::desktop {
class App;
}

namespace zuvo::stt {

inline constexpr const char* k_stream_model_ids[] = {"stt-stream-zipformer-en-2023-06-26", "stt-stream-zipformer-en-20m"};

// The code of a start that failed on the installed live model (missing, or it cannot be loaded):
// the command then answers {kind "speech-model", message}, and the page offers the repair.
inline constexpr int k_speech_model_fault = 1;

Result<void> stt_start(desktop::App&);
Result<void> stt_stop(desktop::App&);

// stt_start, stt_stop and final_pass_run.
std::vector<desktop::CommandSpec> commands();

} // namespace zuvo::stt
