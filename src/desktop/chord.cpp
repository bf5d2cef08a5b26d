// The chord grammar: pieces split at "+", modifiers first, exactly one key, names without regard to case.
//
// Modifiers on Linux: "CommandOrControl", "CommandOrCtrl", "CmdOrCtrl" and "CmdOrControl" are Control,
// so the default chord "CommandOrControl+Shift+Y" is Ctrl+Shift+Y; "Command", "Cmd" and "Super" are
// the Super key (Mod4); "Control"/"Ctrl", "Alt"/"Option" and "Shift" as usual. The X modifier bits
// behind them come from the server's modifier map at grab time (see shortcuts_x11.cpp).
#include "desktop/chord.h"

#include <array>
#include <utility>
#include <vector>

#include "common/format.h"
#include "common/unicode.h"

namespace zuvo::desktop {

namespace {

// Changes only a to z, so the result does not depend on the locale and the bytes of multi-byte
// UTF-8 characters pass through. Both modifier_of and canonical_key compare with upper-case
// spellings and rely on this.
std::string upper_ascii(std::string_view s)
{
    std::string out(s);
    for (auto& c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Upper-case spelling -> canonical name, for the keys that are not letters, digits or F-keys.
constexpr auto k_named_keys = std::to_array<std::pair<std::string_view, std::string_view>>({
    {"`", "Backquote"}, {"BACKQUOTE", "Backquote"},
    {"\\", "Backslash"}, {"BACKSLASH", "Backslash"},
    {"[", "BracketLeft"}, {"BRACKETLEFT", "BracketLeft"},
    {"]", "BracketRight"}, {"BRACKETRIGHT", "BracketRight"},
    {",", "Comma"}, {"COMMA", "Comma"},
    {"-", "Minus"}, {"MINUS", "Minus"},
    {".", "Period"}, {"PERIOD", "Period"},
    {"'", "Quote"}, {"QUOTE", "Quote"},
    {";", "Semicolon"}, {"SEMICOLON", "Semicolon"},
    {"/", "Slash"}, {"SLASH", "Slash"},
    {"=", "Equal"}, {"EQUAL", "Equal"},
    {"BACKSPACE", "Backspace"}, {"CAPSLOCK", "CapsLock"}, {"ENTER", "Enter"}, {"SPACE", "Space"},
    {"TAB", "Tab"}, {"DELETE", "Delete"}, {"END", "End"}, {"HOME", "Home"}, {"INSERT", "Insert"},
    {"PAGEDOWN", "PageDown"}, {"PAGEUP", "PageUp"}, {"PRINTSCREEN", "PrintScreen"},
    {"SCROLLLOCK", "ScrollLock"}, {"NUMLOCK", "NumLock"}, {"PAUSE", "Pause"}, {"PAUSEBREAK", "Pause"},
    {"ESCAPE", "Escape"}, {"ESC", "Escape"},
    {"ARROWUP", "ArrowUp"}, {"UP", "ArrowUp"}, {"ARROWDOWN", "ArrowDown"}, {"DOWN", "ArrowDown"},
    {"ARROWLEFT", "ArrowLeft"}, {"LEFT", "ArrowLeft"}, {"ARROWRIGHT", "ArrowRight"}, {"RIGHT", "ArrowRight"},
    {"NUMPADADD", "NumpadAdd"}, {"NUMADD", "NumpadAdd"}, {"NUMPADPLUS", "NumpadAdd"}, {"NUMPLUS", "NumpadAdd"},
    {"NUMPADDECIMAL", "NumpadDecimal"}, {"NUMDECIMAL", "NumpadDecimal"},
    {"NUMPADDIVIDE", "NumpadDivide"}, {"NUMDIVIDE", "NumpadDivide"},
    {"NUMPADENTER", "NumpadEnter"}, {"NUMENTER", "NumpadEnter"},
    {"NUMPADEQUAL", "NumpadEqual"}, {"NUMEQUAL", "NumpadEqual"},
    {"NUMPADMULTIPLY", "NumpadMultiply"}, {"NUMMULTIPLY", "NumpadMultiply"},
    {"NUMPADSUBTRACT", "NumpadSubtract"}, {"NUMSUBTRACT", "NumpadSubtract"},
    {"AUDIOVOLUMEDOWN", "AudioVolumeDown"}, {"VOLUMEDOWN", "AudioVolumeDown"},
    {"AUDIOVOLUMEUP", "AudioVolumeUp"}, {"VOLUMEUP", "AudioVolumeUp"},
    {"AUDIOVOLUMEMUTE", "AudioVolumeMute"}, {"VOLUMEMUTE", "AudioVolumeMute"},
    {"MEDIAPLAY", "MediaPlay"}, {"MEDIAPAUSE", "MediaPause"}, {"MEDIAPLAYPAUSE", "MediaPlayPause"},
    {"MEDIASTOP", "MediaStop"}, {"MEDIATRACKNEXT", "MediaTrackNext"}, {"MEDIATRACKPREV", "MediaTrackPrevious"},
    {"MEDIATRACKPREVIOUS", "MediaTrackPrevious"},
});

// Accepts one or two digits without a leading zero: "05" is refused here, while "0" gets as far as
// the range check. Two digits give at most 99, so n cannot overflow. `out` is written only on
// success.
bool is_number_in(std::string_view digits, int lo, int hi, int& out)
{
    if (digits.empty() || digits.size() > 2 || (digits.size() == 2 && digits[0] == '0'))
        return false;
    int n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return false;
        n = n * 10 + (c - '0');
    }
    if (n < lo || n > hi)
        return false;
    out = n;
    return true;
}

std::string invalid_format(std::string_view chord)
{
    // Quotes the whole chord, not the piece at fault. parse_chord uses it both for a piece that
    // follows the key and for a chord with no key at all.
    return zuvo::format("Invalid hotkey format: \"{}\", an hotkey should have the modifiers first and only one main key, "
                        "for example: \"Shift + Alt + K\"",
        chord);
}

// The modifier bit of a modifier word, or 0.
unsigned modifier_of(const std::string& up)
{
    // The comparisons are exact, so the word must come in trimmed and already in upper case.
    if (up == "OPTION" || up == "ALT")
        return k_mod_alt;
    if (up == "CONTROL" || up == "CTRL")
        return k_mod_control;
    if (up == "COMMAND" || up == "CMD" || up == "SUPER")
        return k_mod_super;
    if (up == "SHIFT")
        return k_mod_shift;
    if (up == "COMMANDORCONTROL" || up == "COMMANDORCTRL" || up == "CMDORCTRL" || up == "CMDORCONTROL")
        return k_mod_control;
    return 0;
}

Result<std::string> parse_key(std::string_view word)
{
    // canonical_key reports an unknown word as an empty name; this turns that into an error that
    // quotes the word as it was passed in.
    auto key = canonical_key(word);
    if (key.empty())
        return Error(zuvo::format("Couldn't recognize \"{}\" as a valid key for hotkey", word));
    return key;
}

} // namespace

std::string canonical_key(std::string_view word)
{
    // The tests below check the length along with the prefix, so each short form matches as a
    // whole word: "KeyY" passes, "KeyYY" does not. The word is not trimmed here, so a space around
    // it makes it unknown.
    const std::string up = upper_ascii(word);
    if (up.size() == 1 && up[0] >= 'A' && up[0] <= 'Z')
        return "Key" + up;
    if (up.size() == 4 && up.starts_with("KEY") && up[3] >= 'A' && up[3] <= 'Z')
        return "Key" + up.substr(3);
    if (up.size() == 1 && up[0] >= '0' && up[0] <= '9')
        return "Digit" + up;
    if (up.size() == 6 && up.starts_with("DIGIT") && up[5] >= '0' && up[5] <= '9')
        return "Digit" + up.substr(5);
    int n = 0;
    // A lone "F" has already left as "KeyF". "F5" passes "5" on and gives "F5"; "F0", "F25" and
    // "F05" fail the check, fall through to the table and end up unknown.
    if (up.starts_with("F") && is_number_in(std::string_view(up).substr(1), 1, 24, n))
        return "F" + std::to_string(n);
    if (up.size() == 7 && up.starts_with("NUMPAD") && up[6] >= '0' && up[6] <= '9')
        return "Numpad" + up.substr(6);
    if (up.size() == 4 && up.starts_with("NUM") && up[3] >= '0' && up[3] <= '9')
        return "Numpad" + up.substr(3);
    // A linear search for the exact spelling. Several spellings may lead to one name, as "ESC" and
    // "ESCAPE" both give "Escape".
    for (auto [name, canonical] : k_named_keys)
        if (up == name)
            return std::string(canonical);
    return {};
}

Result<Chord> parse_chord(std::string_view text)
{
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        auto at = text.find('+', start);
        // Empty pieces are kept so that the loop below can report them: "Ctrl++Y" splits into
        // "Ctrl", "" and "Y", and "Shift+" into "Shift" and "". There is at least one piece even
        // for an empty text, and the views point into `text`.
        pieces.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos)
            break;
        start = at + 1;
    }

    Chord chord;
    // Nothing is trimmed and no modifier is looked for on this path, so "Shift" alone, " F5" and
    // an empty text all end in the unrecognised-key error.
    if (pieces.size() == 1) {
        // A lone piece is a key name as written, with no modifier.
        auto key = parse_key(pieces[0]);
        ZUVO_TRY(key);
        chord.key = std::move(key).value();
        return chord;
    }
    bool have_key = false;
    for (auto raw : pieces) {
        const std::string piece = unicode::trim(raw); // Unicode White_Space, as every back-end trim
        // Checked before have_key, so "Y++" is reported as an empty token and not as a wrong
        // format.
        if (piece.empty())
            return Error(zuvo::format("Found empty token while parsing hotkey: {}", text));
        // Anything after the key is refused, whether it is a modifier ("Y+Shift"), a second key
        // ("Ctrl+A+B") or an unknown word.
        if (have_key)
            return Error(invalid_format(text));
        // Each modifier has a nonzero bit, so 0 can mean "not a modifier". The bits are OR-ed, so
        // naming one twice, as in "Control+Ctrl+Y", does no harm.
        if (unsigned bit = modifier_of(upper_ascii(piece))) {
            chord.modifiers |= bit;
            continue;
        }
        auto key = parse_key(piece);
        ZUVO_TRY(key);
        chord.key = std::move(key).value();
        have_key = true;
    }
    // Reached with modifiers only, as in "Ctrl+Shift".
    if (!have_key)
        return Error(invalid_format(text));
    return chord;
}

std::string chord_label(std::string_view text)
{
    auto chord = parse_chord(text);
    if (!chord.ok())
        return std::string(text);
    std::string label;
    constexpr std::pair<unsigned, std::string_view> k_words[] = {
        {k_mod_control, "Ctrl"}, {k_mod_super, "Super"}, {k_mod_alt, "Alt"}, {k_mod_shift, "Shift"}};
    // The order comes from k_words and not from the text, so "Shift+Ctrl+y" is labelled
    // "Ctrl+Shift+Y".
    for (auto [bit, word] : k_words)
        if (chord->modifiers & bit)
            label.append(word).append("+");
    // A letter or digit as itself, any other key by its canonical name ("f5" is F5).
    const std::string& key = chord->key;
    // The lengths single out "KeyY" and "Digit5", whose last character is the label. "Numpad5"
    // fails both tests and keeps its full name, which tells it apart from the "5" of the main row.
    if ((key.size() == 4 && key.starts_with("Key")) || (key.size() == 6 && key.starts_with("Digit")))
        return label + key.back();
    return label + key;
}

} // namespace zuvo::desktop
