// FinalPassState: the Whisper transcriber, loaded by the first final pass that needs one.
#pragma once

#include <mutex>

namespace zuvo::stt {

struct FinalPassState {
    std::mutex mutex;
};

} // namespace zuvo::stt
