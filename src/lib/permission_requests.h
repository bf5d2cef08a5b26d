// The setup wizard's two permission requests: make the system ask, wait for the answer, and for the
// microphone fall back to opening the default input so the system decides.
// Thread affinity: both requests block for up to about a minute; run them on the blocking pool.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "audio/audio_backend.h"
#include "common/clock.h"
#include "common/json.h"
#include "desktop/app.h"
#include "platform/keyboard_access.h"
#include "platform/mic_permission.h"

namespace zuvo::lib {

inline constexpr std::chrono::milliseconds k_mic_answer_wait {60'000};
inline constexpr std::chrono::milliseconds k_permission_poll_interval {500};
inline constexpr std::chrono::milliseconds k_permission_poll_limit {60'000};

// "authorized", "denied", "restricted", "not-determined" or, after the fall-back, "unknown".
// The fall-back's microphone runs over `backend` and is stopped and joined before this returns.
std::string request_mic_permission(const platform::MicAuthorization&, const audio::BackendFactory& backend,
    const Clock& clock = Clock::real());

// Prompts unless keyboard access is there, polls until it is or the limit passed; then
// {"accessibility", "input_monitoring"}, both read anew.
OrderedJson request_keyboard_permission(const platform::KeyboardAccess&, const std::string& bundle_identifier,
    const Clock& clock = Clock::real());

// What the permission commands read: the audio side's authorisation and backend when AudioState is
// managed, else the system's; the timed waits' clock when a Clock is managed (tests), else the real one.
std::shared_ptr<platform::MicAuthorization> mic_authorization(desktop::App&);
audio::BackendFactory audio_backend(desktop::App&);
const Clock& permission_clock(desktop::App&);

} // namespace zuvo::lib
