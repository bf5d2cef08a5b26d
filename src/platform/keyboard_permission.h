// The keyboard permissions that Hold-Y needs (Accessibility, Input Monitoring), read without asking. Any thread.
#pragma once

#include <atomic>
#include <memory>

namespace zuvo::platform {

struct KeyboardPermissions {
    bool accessibility = false;
    bool input_monitoring = false; // read and reported, it decides nothing
};

class KeyboardPermissionSource {
public:
    virtual ~KeyboardPermissionSource() = default;
    virtual KeyboardPermissions read() const = 0;
    // Asks the system to show its permission prompt; nothing to show where no prompt exists.
    virtual void request_prompt() const {}
};

// This system's answer. On X11 both are granted exactly when the display opens; there is no prompt.
std::shared_ptr<KeyboardPermissionSource> system_keyboard_permissions();

// A settable answer, for tests.
class FakeKeyboardPermissions final : public KeyboardPermissionSource {
public:
    explicit FakeKeyboardPermissions(bool granted) : m_granted(granted) {}
    void set(bool granted) { m_granted.store(granted); }
    KeyboardPermissions read() const override { return {m_granted.load(), m_granted.load()}; }
    void request_prompt() const override { ++m_prompts; }
    int prompts() const { return m_prompts.load(); }

private:
    std::atomic<bool> m_granted;
    mutable std::atomic<int> m_prompts {0};
};

} // namespace zuvo::platform
