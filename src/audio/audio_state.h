// AudioState: the whole current recording (16 kHz samples) and the running capture session.
#pragma once

#include <mutex>
#include <vector>

namespace zuvo::audio {

struct AudioState {
    std::mutex mutex;
    std::vector<float> recording;
};

} // namespace zuvo::audio
