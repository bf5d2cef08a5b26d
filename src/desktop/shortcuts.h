// System-wide shortcuts: register a chord with a pressed/released handler, unregister one or all.
// Safe from any thread; handlers run through the poster given at construction (the UI loop in the app).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/result.h"
#include "desktop/chord.h"

namespace zuvo::desktop {

class App;

enum class ShortcutState { Pressed, Released };

// The error code of a registration refused because another program holds the chord.
inline constexpr int k_chord_taken = 1;
using ShortcutHandler = std::function<void(ShortcutState)>;

class GlobalShortcuts {
public:
    virtual ~GlobalShortcuts() = default;
    // Grabs the chord for the whole desktop. "Pressed" comes once per press, also while the keys are
    // held; "Released" when the key goes up. Fails with the reason (another program holds the chord,
    // the key is not on this keyboard, no display, already registered here).
    virtual Result<void> register_chord(const Chord&, ShortcutHandler) = 0;
    virtual Result<void> unregister(const Chord&) = 0;
    virtual Result<void> unregister_all() = 0;
    virtual bool is_registered(const Chord&) const = 0;
};

using Poster = std::function<void(std::function<void()>)>;

// The X11 realisation: its own X connection and thread, opened on first registration
// (DISPLAY from the environment, or `display_name` when given).
std::shared_ptr<GlobalShortcuts> make_x11_shortcuts(Poster post, std::string display_name = {});

// Registers the X11 shortcuts as the application's managed state `GlobalShortcuts`, handlers on its UI loop.
std::shared_ptr<GlobalShortcuts> install_global_shortcuts(App&);

} // namespace zuvo::desktop
