// Microphone authorisation on Linux: nothing stands between an application and PulseAudio's sources.
#include "platform/mic_permission.h"

namespace zuvo::platform {

std::string_view mic_permission_name(MicPermission p)
{
    switch (p) {
    case MicPermission::Authorized: return "Authorized";
    case MicPermission::NotDetermined: return "NotDetermined";
    case MicPermission::Denied: return "Denied";
    case MicPermission::Restricted: return "Restricted";
    case MicPermission::Unknown: return "Unknown";
    }
    return "Unknown";
}

std::shared_ptr<MicAuthorization> system_mic_authorization()
{
    static auto authorization = std::make_shared<FixedMicAuthorization>(MicPermission::Authorized);
    return authorization;
}

} // namespace zuvo::platform
