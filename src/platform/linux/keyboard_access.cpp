// Keyboard access on X11: there is no permission gate; what matters is whether the display opens.
#include "platform/keyboard_access.h"

#include <X11/Xlib.h>

namespace zuvo::platform {

namespace {

class X11KeyboardAccess final : public KeyboardAccess {
public:
    bool accessibility_trusted() const override { return display_opens(); }
    bool input_monitoring_allowed() const override { return display_opens(); }

private:
    static bool display_opens()
    {
        // A connection of its own, closed at once: Xlib connections are not shared across threads here.
        Display* display = XOpenDisplay(nullptr);
        if (!display)
            return false;
        XCloseDisplay(display);
        return true;
    }
};

} // namespace

std::shared_ptr<KeyboardAccess> system_keyboard_access() { return std::make_shared<X11KeyboardAccess>(); }

} // namespace zuvo::platform
