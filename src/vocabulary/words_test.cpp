#include "vocabulary/words.h"

#include <gtest/gtest.h>

using namespace zuvo::vocabulary;

TEST(Words, normaliser_rules)
{
    struct Case { Words in; Words out; };
    const std::string hundred(100, 'a');
    std::string space_at_80 = std::string(79, 'b') + "   c";  // collapses to 79 b, a space, c
    const Case cases[] = {
        {{"  Foo   Bar ", "foo bar", "FOO BAR"}, {"Foo Bar"}},
        {{"ab\tcd"}, {"abcd"}},                                   // a tab between letters joins them
        {{"a\u0085b", "x\u009fy\x7fz"}, {"ab", "xyz"}},          // C1 controls go too, NEL included
        {{"", "   ", "\t\n\r"}, {}},
        {{"a\u00a0\u2003 b\u3000"}, {"a b"}},                      // Unicode white space collapses
        {{hundred}, {std::string(80, 'a')}},
        {{space_at_80}, {std::string(79, 'b')}},                   // the cut leaves a space, trimmed
        {{"ÉCOLE", "école"}, {"ÉCOLE"}},                           // same full lower case
        {{"STRASSE", "straße"}, {"STRASSE", "straße"}},            // lower case, not case folding
        {{"ΣΟΦΟΣ", "σοφος"}, {"ΣΟΦΟΣ"}},                           // final sigma
        {{"b", "a", "B"}, {"b", "a"}},                             // the user's order, first wins
        {{"bad\xff" "byte"}, {"bad\ufffd" "byte"}},
        // Nothing visible: format characters (zero width space and joiner, byte-order mark, soft
        // hyphen, word joiner) with white space and controls are no word; beside a letter they stay.
        {{"\u200b", "\u200d", "\ufeff\u00ad\u2060", "\u200b \u200d\t\u3000", "\u0085\u200b"}, {}},
        {{"\u200bZuvo", "a\u200db"}, {"\u200bZuvo", "a\u200db"}},
    };
    for (auto& c : cases)
        EXPECT_EQ(normalize_words(c.in), c.out) << (c.in.empty() ? "" : c.in[0]);

    Words many;
    for (int i = 0; i < 600; ++i) {
        many.push_back("w" + std::to_string(i));
        if (i % 3 == 0)
            many.push_back(" ");                       // empty and repeated words do not count
        if (i % 5 == 0)
            many.push_back("W" + std::to_string(i));
    }
    auto kept = normalize_words(many);
    ASSERT_EQ(kept.size(), 500u);
    EXPECT_EQ(kept.front(), "w0");
    EXPECT_EQ(kept.back(), "w499");
}

// A word over 80 code points is cut after the last whole character (grapheme cluster) that fits.
TEST(Words, cut_keeps_whole_characters)
{
    auto x = [](std::size_t n) { return std::string(n, 'x'); };
    const std::string family = "\U0001F469\u200D\U0001F469\u200D\U0001F467";  // 5 code points
    const std::string thumb = "\U0001F44D\U0001F3FD";                            // with a skin tone
    const std::string flag = "\U0001F1E9\U0001F1EA";                             // two regional indicators
    const std::string han = "\u1112\u1161\u11AB";                                // a syllable of three jamo
    struct Case { const char* what; std::string in; std::string out; };
    const Case cases[] = {
        {"family emoji from the 79th", x(78) + family, x(78)},
        {"family emoji ending at the 80th", x(75) + family + "y", x(75) + family},
        {"skin tone at the 81st", x(79) + thumb, x(79)},
        {"skin tone at the 80th", x(78) + thumb + "y", x(78) + thumb},
        {"combining acute at the 81st", x(79) + "e\u0301", x(79)},
        {"two combining marks past the 80th", x(78) + "a\u0308\u0301", x(78)},
        {"combining mark at the 80th", x(78) + "e\u0301y", x(78) + "e\u0301"},
        {"flag across the 80th", x(79) + flag, x(79)},
        {"flag ending at the 80th", x(78) + flag + flag, x(78) + flag},
        {"jamo syllable from the 79th", x(78) + han, x(78)},
        {"jamo syllable from the 80th", x(79) + han + "y", x(79)},
        {"a space before the cut is trimmed", x(77) + " " + family, x(77)},
        {"80 code points stay whole", x(75) + family, x(75) + family},
    };
    for (auto& c : cases)
        EXPECT_EQ(normalize_words({c.in}), Words{c.out}) << c.what;
    // A single cluster of more than 80 code points still gives a word of at most 80.
    std::string marks = "a";
    for (int i = 0; i < 100; ++i)
        marks += "\u0301";
    auto kept = normalize_words({marks});
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0], marks.substr(0, 1 + 79 * 2));
}
