// Microphone authorisation as the system reports it, without asking the user. Any thread.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

namespace zuvo::platform {

enum class MicPermission { Authorized, NotDetermined, Denied, Restricted, Unknown };

// "Authorized", "NotDetermined", ... as log lines name them.
std::string_view mic_permission_name(MicPermission);

class MicAuthorization {
public:
    virtual ~MicAuthorization() = default;
    virtual MicPermission status() const = 0;
    // Makes the system ask the user; `answer` gets the decision at most once, on any thread, possibly
    // long after the caller stopped waiting. False when there is no request facility (nothing asked).
    // Without a gate in front of the microphone the answer is the status, given at once.
    virtual bool request(std::function<void(bool granted)> answer) const
    {
        answer(status() == MicPermission::Authorized);
        return true;
    }
};

// This system's authorisation. Linux has no gate in front of the microphone: always Authorized.
std::shared_ptr<MicAuthorization> system_mic_authorization();

// A fixed answer, for tests.
class FixedMicAuthorization final : public MicAuthorization {
public:
    explicit FixedMicAuthorization(MicPermission p) : m_permission(p) {}
    MicPermission status() const override { return m_permission; }

private:
    MicPermission m_permission;
};

} // namespace zuvo::platform
