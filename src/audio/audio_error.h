// AudioError: the one error value of the audio side, from the capture sources to `audio:error`.
#pragma once

#include <string>
#include <string_view>

#include "common/json.h"

namespace zuvo::audio {

enum class AudioErrorKind { NoDevice, PermissionDenied, ProbablePermissionDenied, DeviceLost, UnsupportedFormat, Other };

// "no-device", "permission-denied", ... as sent to the pages.
std::string_view kind_json_name(AudioErrorKind);
// "NoDevice", "PermissionDenied", ... for log lines only.
std::string_view kind_variant_name(AudioErrorKind);

struct AudioError {
    std::string message;
    AudioErrorKind kind = AudioErrorKind::Other;

    AudioError() = default;
    AudioError(AudioErrorKind k, std::string m) : message(std::move(m)), kind(k) {}

    // {"kind": ..., "message": ...}, in that order.
    OrderedJson to_json() const;
    bool operator==(const AudioError&) const = default;
};

} // namespace zuvo::audio
