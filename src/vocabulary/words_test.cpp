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
