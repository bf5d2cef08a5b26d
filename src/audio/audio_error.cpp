// AudioError names and JSON form.
#include "audio/audio_error.h"

namespace zuvo::audio {

// These strings go out through to_json, so a changed spelling also has to be changed wherever a
// page compares it.
std::string_view kind_json_name(AudioErrorKind kind)
{
    switch (kind) {
    case AudioErrorKind::NoDevice: return "no-device";
    case AudioErrorKind::PermissionDenied: return "permission-denied";
    case AudioErrorKind::ProbablePermissionDenied: return "probable-permission-denied";
    case AudioErrorKind::DeviceLost: return "device-lost";
    case AudioErrorKind::UnsupportedFormat: return "unsupported-format";
    case AudioErrorKind::Other: return "other";
    }
    return "other";
}

std::string_view kind_variant_name(AudioErrorKind kind)
{
    switch (kind) {
    case AudioErrorKind::NoDevice: return "NoDevice";
    case AudioErrorKind::PermissionDenied: return "PermissionDenied";
    case AudioErrorKind::ProbablePermissionDenied: return "ProbablePermissionDenied";
    case AudioErrorKind::DeviceLost: return "DeviceLost";
    case AudioErrorKind::UnsupportedFormat: return "UnsupportedFormat";
    case AudioErrorKind::Other: return "Other";
    }
    return "Other";
}

// The detail is added only when it says something new: if it is empty or equals the message, the
// line ends after the message, as in "Other: session thread failed".
std::string AudioError::log_text() const
{
    std::string text = std::string(kind_variant_name(kind)) + ": " + message;
    if (!detail.empty() && detail != message)
        text += " (" + detail + ")";
    return text;
}

// The detail is left out on purpose of the contract that it is never sent; a caller that wants it
// logged uses log_text.
OrderedJson AudioError::to_json() const
{
    OrderedJson json = OrderedJson::object();
    json["kind"] = std::string(kind_json_name(kind));
    json["message"] = message;
    return json;
}

} // namespace zuvo::audio
