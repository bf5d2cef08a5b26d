// Stream error categories: descriptions and what they mean for a recording.
#include "audio/audio_backend.h"

#include "common/format.h"

namespace zuvo::audio {

// Everything but F32 is named "I16", so a third sample type needs a branch of its own here.
std::string_view sample_type_name(SampleType type) { return type == SampleType::F32 ? "F32" : "I16"; }

// The view points at a string literal and stays valid for the whole run. The switch has no default
// label, which lets a compiler warn when a new kind is not handled.
std::string_view describe(StreamErrorKind kind)
{
    switch (kind) {
    case StreamErrorKind::DeviceBusy: return "The requested device is temporarily busy. Another application or stream may be using it.";
    case StreamErrorKind::RouteChanged: return "The audio route changed. The stream was automatically rerouted to a different device.";
    case StreamErrorKind::DeviceNotAvailable: return "The requested audio device is not available. It may have been disconnected.";
    case StreamErrorKind::HostUnavailable: return "The requested audio host is not available. The subsystem or daemon may not be installed or running.";
    case StreamErrorKind::InvalidInput: return "Invalid input or argument.";
    case StreamErrorKind::PermissionDenied: return "Permission denied. Grant the required access and retry.";
    case StreamErrorKind::RealtimeDenied: return "Real-time scheduling was refused for the audio thread. Audio may be subject to increased latency or glitches under load.";
    case StreamErrorKind::ResourceLimit: return "An OS resource limit was reached. Freeing resources and retrying may succeed.";
    case StreamErrorKind::StreamInvalidated: return "The stream configuration is no longer valid and must be rebuilt.";
    case StreamErrorKind::UnsupportedConfig: return "The requested stream configuration is not supported by the device.";
    case StreamErrorKind::UnsupportedOperation: return "The requested operation is not supported.";
    case StreamErrorKind::Xrun: return "A buffer underrun or overrun occurred.";
    case StreamErrorKind::BackendSpecific: return "The audio backend returned an unclassified error.";
    case StreamErrorKind::Other: return "An error occurred.";
    }
    // Reached only by a value outside the enumerators, for example one made by a cast; it gets the
    // same words as Other.
    return "An error occurred.";
}

// Gives the enumerator's own spelling, where describe gives a sentence. A new kind has to be added
// to both switches.
std::string_view category_name(StreamErrorKind kind)
{
    switch (kind) {
    case StreamErrorKind::DeviceBusy: return "DeviceBusy";
    case StreamErrorKind::RouteChanged: return "RouteChanged";
    case StreamErrorKind::DeviceNotAvailable: return "DeviceNotAvailable";
    case StreamErrorKind::HostUnavailable: return "HostUnavailable";
    case StreamErrorKind::InvalidInput: return "InvalidInput";
    case StreamErrorKind::PermissionDenied: return "PermissionDenied";
    case StreamErrorKind::RealtimeDenied: return "RealtimeDenied";
    case StreamErrorKind::ResourceLimit: return "ResourceLimit";
    case StreamErrorKind::StreamInvalidated: return "StreamInvalidated";
    case StreamErrorKind::UnsupportedConfig: return "UnsupportedConfig";
    case StreamErrorKind::UnsupportedOperation: return "UnsupportedOperation";
    case StreamErrorKind::Xrun: return "Xrun";
    case StreamErrorKind::BackendSpecific: return "BackendSpecific";
    case StreamErrorKind::Other: return "Other";
    }
    return "Other";
}

// The cause is never part of this text. An Xrun without detail gives "A buffer underrun or overrun
// occurred."
std::string StreamError::text() const { return detail.empty() ? std::string(describe(kind)) : detail; }

// A kind not named here falls into the default branch and becomes an error, so a new harmless kind
// must be added to the first group explicitly.
std::optional<AudioError> map_stream_error(const StreamError& error)
{
    switch (error.kind) {
    case StreamErrorKind::RouteChanged:
    case StreamErrorKind::RealtimeDenied:
    case StreamErrorKind::Xrun:
        // No value means that the recording has nothing to report: the stream was rerouted, runs
        // without real-time priority, or had a buffer glitch.
        return std::nullopt;
    case StreamErrorKind::DeviceNotAvailable:
    case StreamErrorKind::StreamInvalidated:
        // The message is fixed, so the stream error's own detail is dropped; the cause moves into
        // the AudioError's detail, which is logged but not sent.
        return AudioError(AudioErrorKind::DeviceLost, "The microphone was disconnected or stopped working.", error.cause);
    case StreamErrorKind::PermissionDenied:
        return AudioError(AudioErrorKind::PermissionDenied, "The system denied access to the microphone.", error.cause);
    default:
        // DeviceBusy without detail becomes "Audio error: The requested device is temporarily
        // busy." and the rest of its description; with detail, that text follows the prefix
        // instead.
        return AudioError(AudioErrorKind::Other, format("Audio error: {}", error.text()), error.cause);
    }
}

} // namespace zuvo::audio
