// Chords: the text form of a system-wide shortcut ("CommandOrControl+Shift+Y") parsed into modifiers and one key.
// Pure and safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace zuvo::desktop {

// Modifier bits of a chord. On Linux "Command" is the Super key (Mod4) and the
// "CommandOrControl" family is Control.
enum ChordModifier : unsigned {
    k_mod_alt = 1u << 0,
    k_mod_control = 1u << 1,
    k_mod_super = 1u << 2,
    k_mod_shift = 1u << 3,
};

struct Chord {
    unsigned modifiers = 0;
    std::string key; // canonical key code name: "KeyY", "Digit5", "F5", "ArrowUp", "NumpadAdd"...

    bool operator==(const Chord&) const = default;
};

// Parses a chord. Errors are the texts that settings and shortcut registration show:
// "Found empty token while parsing hotkey: {}", the invalid-format sentence, or the
// unrecognised-key sentence.
Result<Chord> parse_chord(std::string_view text);

// The chord as this system names its keys, for texts shown to the user: "CommandOrControl+Shift+Y"
// is "Ctrl+Shift+Y". Modifiers in the order Ctrl, Super, Alt, Shift, then the key: a letter or digit
// as itself, any other by its canonical name ("Space", "F5"). A chord that does not parse is given as it is.
std::string chord_label(std::string_view text);

// The canonical key name of one key word ("y", "KeyY", "Esc" -> "KeyY", "KeyY", "Escape"), or nothing.
std::string canonical_key(std::string_view word);

} // namespace zuvo::desktop
