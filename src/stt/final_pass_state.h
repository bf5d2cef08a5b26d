// FinalPassState: the Whisper transcriber, loaded by the first final pass that needs one and kept for the process.
// Thread affinity: any thread, under `mutex`.
#pragma once

#include <memory>
#include <mutex>

#include "stt/whisper.h"

namespace zuvo::stt {

struct FinalPassState {
    std::mutex mutex;
    std::shared_ptr<const Transcriber> transcriber;
};

} // namespace zuvo::stt
