// Keyboard permissions on X11: whoever can open the display can grab keys and post them.
#include "platform/keyboard_permission.h"

#include <X11/Xlib.h>

namespace zuvo::platform {

namespace {

class X11KeyboardPermissions final : public KeyboardPermissionSource {
public:
    KeyboardPermissions read() const override
    {
        Display* display = XOpenDisplay(nullptr);
        if (!display)
            return {};
        XCloseDisplay(display);
        return {true, true};
    }
};

} // namespace

std::shared_ptr<KeyboardPermissionSource> system_keyboard_permissions()
{
    static auto source = std::make_shared<X11KeyboardPermissions>();
    return source;
}

} // namespace zuvo::platform
