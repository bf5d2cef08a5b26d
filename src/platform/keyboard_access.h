// Keyboard access as the summon needs it (the Accessibility trust and Input Monitoring of other
// systems), read without asking the user. Any thread.
#pragma once

#include <memory>
#include <string>

namespace zuvo::platform {

class KeyboardAccess {
public:
    virtual ~KeyboardAccess() = default;
    // Whether the program may watch and post keys (on Linux: the X display opens).
    virtual bool accessibility_trusted() const = 0;
    // Whether the program may listen to keys typed elsewhere (on Linux: the same test).
    virtual bool input_monitoring_allowed() const = 0;
    // Makes the system ask for keyboard access for the application `bundle_identifier`. X11 has no
    // such prompt: nothing to do.
    virtual void prompt(const std::string& bundle_identifier) const { (void)bundle_identifier; }
};

std::shared_ptr<KeyboardAccess> system_keyboard_access();

// Fixed answers, for tests.
class FixedKeyboardAccess final : public KeyboardAccess {
public:
    FixedKeyboardAccess(bool accessibility, bool input_monitoring) : m_accessibility(accessibility), m_input_monitoring(input_monitoring) {}
    bool accessibility_trusted() const override { return m_accessibility; }
    bool input_monitoring_allowed() const override { return m_input_monitoring; }

private:
    bool m_accessibility;
    bool m_input_monitoring;
};

} // namespace zuvo::platform
