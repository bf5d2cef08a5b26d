// AudioBackend: the audio capture library as the microphone uses it (devices, configuration, input streams).
// Thread affinity: a backend and its streams are used by one thread (zuvo-mic or a command); the
// stream callbacks run on the library's own thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "audio/audio_error.h"
#include "common/result.h"

namespace zuvo::audio {

enum class SampleType { F32, I16 };
std::string_view sample_type_name(SampleType);

struct InputDevice {
    std::string name; // what the user sees and the settings name
    std::string id;   // the backend's own handle of the device
};

struct InputConfig {
    std::uint32_t rate = 0;
    std::uint16_t channels = 0;
    SampleType sample_type = SampleType::F32;
};

// Categories of the library's errors.
enum class StreamErrorKind {
    DeviceBusy, RouteChanged, DeviceNotAvailable, HostUnavailable, InvalidInput, PermissionDenied,
    RealtimeDenied, ResourceLimit, StreamInvalidated, UnsupportedConfig, UnsupportedOperation, Xrun,
    BackendSpecific, Other
};

struct StreamError {
    StreamErrorKind kind = StreamErrorKind::Other;
    std::string detail; // words for the user when the backend has better ones than the category's
    std::string cause;  // the library's own terse text ("Connection terminated"): for the log only

    StreamError() = default;
    StreamError(StreamErrorKind k, std::string d = {}, std::string c = {}) : kind(k), detail(std::move(d)), cause(std::move(c)) {}

    // The detail when there is one, else the category's description.
    std::string text() const;
};

std::string_view describe(StreamErrorKind);
std::string_view category_name(StreamErrorKind);

// What a stream error means for the recording; nothing for events that only deserve a debug line.
std::optional<AudioError> map_stream_error(const StreamError&);

struct StreamCallbacks {
    std::function<void(std::span<const float>)> on_f32;
    std::function<void(std::span<const std::int16_t>)> on_i16;
    std::function<void(const StreamError&)> on_error;
};

// An input stream; once it is released no callback runs any more.
class InputStream {
public:
    virtual ~InputStream() = default;
    virtual std::optional<StreamError> start() = 0;
};

using StreamOrError = std::variant<std::unique_ptr<InputStream>, StreamError>;

class AudioBackend {
public:
    virtual ~AudioBackend() = default;
    // Reaches the audio system; every other call needs a successful connect.
    virtual std::optional<StreamError> connect() = 0;
    // Input devices in the system's order; an error when they cannot be listed at all.
    virtual Result<std::vector<InputDevice>> input_devices() = 0;
    virtual std::optional<InputDevice> default_input() = 0;
    // The device's own format; the error text says why it is unusable.
    virtual Result<InputConfig> default_input_config(const InputDevice&) = 0;
    virtual StreamOrError build_input_stream(const InputDevice&, const InputConfig&, StreamCallbacks) = 0;
};

using BackendFactory = std::function<std::unique_ptr<AudioBackend>()>;

// The system's audio: PulseAudio.
BackendFactory system_backend_factory();

} // namespace zuvo::audio
