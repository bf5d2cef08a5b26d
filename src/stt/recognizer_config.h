// The library configurations of both recognisers, built apart from their loading so that the values
// can be read back. The configurations point into the file names given; keep those alive.
#pragma once

#include <string>

#include "stt/sherpa_api.h"

namespace zuvo::stt {

struct StreamModelFiles {
    std::string encoder, decoder, joiner, tokens;
};
SherpaOnnxOnlineRecognizerConfig stream_recognizer_config(const StreamModelFiles&);

struct WhisperModelFiles {
    std::string encoder, decoder, tokens;
};
SherpaOnnxOfflineRecognizerConfig whisper_recognizer_config(const WhisperModelFiles&);

} // namespace zuvo::stt
