/*
 * Checks the chord grammar against a hand-written table, against chords built from the settings
 * page's key table, and against a shared table of labels. The last two read JSON files below
 * ZUVO_SOURCE_DIR, so the source tree must be present when the tests run, and a missing table
 * stops the test at once. Error texts are compared in full, so changing a word of a message in
 * parse_chord means changing it here too.
 */
#include "desktop/chord.h"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace zuvo::desktop;

namespace {
// A row sets either `key` or `error` and leaves the other null. `modifiers` is compared only when
// a key is expected, so failing rows just put 0 there.
struct Case {
    const char* text;
    unsigned modifiers;
    const char* key;    // expected key, or null when the parse fails
    const char* error;  // expected error text when it fails
};
} // namespace

TEST(ChordParser, table_of_cases)
{
    const char* format_error_yshift = "Invalid hotkey format: \"Y+Shift\", an hotkey should have the modifiers first and "
                                      "only one main key, for example: \"Shift + Alt + K\"";
    const Case cases[] = {
        // The default chord is Control on Linux.
        {"CommandOrControl+Shift+Y", k_mod_control | k_mod_shift, "KeyY", nullptr},
        {"CommandOrCtrl+y", k_mod_control, "KeyY", nullptr},
        {"CmdOrCtrl+KeyY", k_mod_control, "KeyY", nullptr},
        {"cmdorcontrol+Digit1", k_mod_control, "Digit1", nullptr},
        {"Command+Space", k_mod_super, "Space", nullptr},
        {"Cmd+Alt+F5", k_mod_super | k_mod_alt, "F5", nullptr},
        {"Super+Option+F24", k_mod_super | k_mod_alt, "F24", nullptr},
        {"Control+Ctrl+Shift+esc", k_mod_control | k_mod_shift, "Escape", nullptr},
        {" Shift + Alt + K ", k_mod_shift | k_mod_alt, "KeyK", nullptr},
        {"Ctrl+\u00a0Y\u3000", k_mod_control, "KeyY", nullptr},
        {"Ctrl+`", k_mod_control, "Backquote", nullptr},
        {"Ctrl+=", k_mod_control, "Equal", nullptr},
        {"Alt+PauseBreak", k_mod_alt, "Pause", nullptr},
        {"Alt+Up", k_mod_alt, "ArrowUp", nullptr},
        {"Alt+Num5", k_mod_alt, "Numpad5", nullptr},
        {"Alt+NumPlus", k_mod_alt, "NumpadAdd", nullptr},
        {"Alt+MediaTrackPrev", k_mod_alt, "MediaTrackPrevious", nullptr},
        {"Alt+VolumeMute", k_mod_alt, "AudioVolumeMute", nullptr},
        // One piece: a key with no modifier (the settings refuse it for that reason).
        {"F5", 0, "F5", nullptr},
        {"Shift+", 0, nullptr, "Found empty token while parsing hotkey: Shift+"},
        {"Ctrl++Y", 0, nullptr, "Found empty token while parsing hotkey: Ctrl++Y"},
        {"Y+Shift", 0, nullptr, format_error_yshift},
        {"Ctrl+A+B", 0, nullptr,
            "Invalid hotkey format: \"Ctrl+A+B\", an hotkey should have the modifiers first and only one main key, "
            "for example: \"Shift + Alt + K\""},
        {"Ctrl+Shift", 0, nullptr,
            "Invalid hotkey format: \"Ctrl+Shift\", an hotkey should have the modifiers first and only one main key, "
            "for example: \"Shift + Alt + K\""},
        {"Ctrl+Foo", 0, nullptr, "Couldn't recognize \"Foo\" as a valid key for hotkey"},
        {"Ctrl+F25", 0, nullptr, "Couldn't recognize \"F25\" as a valid key for hotkey"},
        {"Ctrl+F0", 0, nullptr, "Couldn't recognize \"F0\" as a valid key for hotkey"},
        {"Shift", 0, nullptr, "Couldn't recognize \"Shift\" as a valid key for hotkey"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_chord(c.text);
        if (c.key) {
            // ASSERT, because the lines after it read the parsed chord, which is there only on
            // success.
            ASSERT_TRUE(parsed.ok()) << parsed.error_text();
            EXPECT_EQ(parsed->modifiers, c.modifiers);
            EXPECT_EQ(parsed->key, c.key);
        } else {
            ASSERT_FALSE(parsed.ok());
            EXPECT_EQ(parsed.error_text(), c.error);
        }
    }
}

// The settings page records chords from its key table; every chord it can write must parse here, and
// is named as the page names it (chord.test.js): the modifiers' Linux names, then the key's name.
TEST(ChordParser, accepts_every_chord_the_shortcut_recorder_can_write)
{
    // `names`, `words` and `bits` run in parallel: index i stands for the same modifier in all
    // three.
    const std::string names[] = {"Ctrl", "Super", "Alt", "Shift"};
    std::ifstream in(ZUVO_SOURCE_DIR "/ui/views/settings/chord_keys.json");
    ASSERT_TRUE(in) << "the recorder's key table is missing";
    const auto table = nlohmann::json::parse(in);
    const std::vector<std::string> words = table.at("modifier_words");
    // Pins the order as well as the words, since a reordered table would pair them with the wrong
    // names and bits.
    ASSERT_EQ(words, (std::vector<std::string>{"CommandOrControl", "Super", "Alt", "Shift"}));
    const unsigned bits[] = {k_mod_control, k_mod_super, k_mod_alt, k_mod_shift};
    size_t checked = 0;
    for (const auto& [code, name] : table.at("main_keys").items()) {
        // Bit i of the mask picks words[i]. Mask 5 (binary 0101) takes entries 0 and 2, giving
        // "CommandOrControl+Alt+" as the chord and "Ctrl+Alt+" as the label. Counting starts at 1,
        // so a key without a modifier is not tried.
        for (unsigned mask = 1; mask < 16; ++mask) {
            if (mask == 8)
                continue; // Shift alone is refused by the recorder
            std::string chord, label;
            unsigned expected = 0;
            for (size_t i = 0; i < words.size(); ++i) {
                if (mask & (1u << i)) {
                    chord += words[i] + "+";
                    label += names[i] + "+";
                    expected |= bits[i];
                }
            }
            // The table's value is the key as it is written and shown, while its property name is
            // the canonical name that parse_chord must return.
            chord += name.get<std::string>();
            label += name.get<std::string>();
            SCOPED_TRACE(chord);
            auto parsed = parse_chord(chord);
            ASSERT_TRUE(parsed.ok()) << parsed.error_text();
            EXPECT_EQ(parsed->modifiers, expected);
            EXPECT_EQ(parsed->key, code);
            EXPECT_EQ(chord_label(chord), label);
            ++checked;
        }
    }
    // The 15 masks less the skipped one leave 14 for each of the 101 keys, 1414 chords in all.
    // Adding a key to the table or removing one means updating this number.
    EXPECT_EQ(checked, 101u * 14u);
}

// The pages name chords by the same table (chord.test.js).
TEST(ChordLabel, names_the_keys_as_the_pages_do)
{
    std::ifstream in(ZUVO_SOURCE_DIR "/tests/support/chord_labels.json");
    ASSERT_TRUE(in) << "the table of chord labels is missing";
    const auto rows = nlohmann::json::parse(in).at("rows");
    // Without a lower bound, an emptied table would run the loop zero times and pass.
    ASSERT_GE(rows.size(), 10u);
    // A row holds the chord first and its expected label second; the chord is printed when they
    // differ.
    for (const auto& row : rows)
        EXPECT_EQ(chord_label(row.at(0).get<std::string>()), row.at(1).get<std::string>()) << row.at(0);
}
