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
    std::string detail; // the library's own words behind the message, for the log; never sent

    AudioError() = default;
    AudioError(AudioErrorKind k, std::string m, std::string d = {}) : message(std::move(m)), kind(k), detail(std::move(d)) {}

    // {"kind": ..., "message": ...}, in that order.
    OrderedJson to_json() const;
    // "DeviceLost: The microphone was disconnected or stopped working. (Connection terminated)"
    std::string log_text() const;
    // What the user is told: the detail is not part of it.
    bool operator==(const AudioError& o) const { return kind == o.kind && message == o.message; }
};

} // namespace zuvo::audio
