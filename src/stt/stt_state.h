// SttState: the running live recognition and the streaming recogniser, kept for the life of the process.
#pragma once

#include <mutex>

namespace zuvo::stt {

struct SttState {
    std::mutex session_mutex;
    std::mutex recognizer_mutex;
};

} // namespace zuvo::stt
