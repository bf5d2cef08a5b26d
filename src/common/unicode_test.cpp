/*
 * Checks the UTF-8 text helpers against fixed strings: counting and cutting by code point, white
 * space, visibility, lower-casing, then validation and repair. The tests share no state, so they
 * can run in any order. Expected values are plain string literals, so the compiler must store
 * narrow literals as UTF-8 for the byte comparisons to hold.
 */
#include "common/unicode.h"

#include <gtest/gtest.h>

using namespace zuvo;

TEST(Unicode, counts_code_points_not_bytes)
{
    EXPECT_EQ(unicode::length(""), 0u);
    EXPECT_EQ(unicode::length("abc"), 3u);
    EXPECT_EQ(unicode::length("é"), 1u);           // 2 bytes
    EXPECT_EQ(unicode::length("日本"), 2u);         // 6 bytes
    EXPECT_EQ(unicode::length("😀x"), 2u);         // a surrogate pair in UTF-16, one code point
    // The literal is split because b is a hex digit and would otherwise be read as part of the
    // \xff escape.
    EXPECT_EQ(unicode::length("a\xff" "b"), 3u);   // an invalid byte counts as one
    EXPECT_EQ(unicode::take("héllo", 2), "hé");
    EXPECT_EQ(unicode::take("😀😀😀", 2), "😀😀");
    EXPECT_EQ(unicode::take("ab", 5), "ab");
    EXPECT_EQ(unicode::take("ab", 0), "");
}

TEST(Unicode, trims_and_collapses_white_space_property)
{
    // trimmed keeps inner white space exactly as it was, while collapsed also turns each inner run
    // into one plain space.
    struct Case { const char* in; const char* trimmed; const char* collapsed; };
    const Case cases[] = {
        {"  a  ", "a", "a"},
        {"\t\n\v\f\r a \r\n", "a", "a"},
        {"\u00a0\u2003a\u3000b\u2029", "a\u3000b", "a b"},   // NBSP, em space, ideographic space
        {"\u0085x\u202f", "x", "x"},
        {"a \t b\u205f\u205fc", "a \t b\u205f\u205fc", "a b c"},
        {"\u200bx\u200b", "\u200bx\u200b", "\u200bx\u200b"},   // zero-width space is not White_Space
        {"\ufeffx", "\ufeffx", "\ufeffx"},                   // nor is the byte-order mark
        {" \u2000\u200a ", "", ""},
        {"", "", ""},
    };
    for (auto& c : cases) {
        EXPECT_EQ(unicode::trim(c.in), c.trimmed) << c.in;
        EXPECT_EQ(unicode::collapse(c.in), c.collapsed) << c.in;
    }
}

TEST(Unicode, shows_nothing_with_only_format_characters_white_space_and_controls)
{
    for (const char* nothing : {"", " ", "\u200b", "\u200d\u200d", "\ufeff\u00ad\u2060", "\u200b \u3000\t\u0085", "\x01\u009f"})
        EXPECT_TRUE(unicode::shows_nothing(nothing)) << nothing;
    // A lone combining accent and an undecodable byte both count as showing something.
    for (const char* something : {"a", "\u200bx", "\u00a0.", "\u0301", "\xff"})
        EXPECT_FALSE(unicode::shows_nothing(something)) << something;
}

TEST(Unicode, full_default_lower_case)
{
    EXPECT_EQ(unicode::to_lower("ÉCOLE"), "école");
    EXPECT_EQ(unicode::to_lower("İ"), "i\u0307");       // one code point becomes two
    EXPECT_EQ(unicode::to_lower("ΣΟΦΟΣ"), "σοφος");     // final sigma in context
    EXPECT_EQ(unicode::to_lower("STRASSE"), "strasse");
    EXPECT_EQ(unicode::to_lower("Straße"), "straße");  // lower case, not case folding
}

TEST(Unicode, validity_and_repair)
{
    EXPECT_TRUE(unicode::is_valid_utf8("héllo 😀"));
    EXPECT_FALSE(unicode::is_valid_utf8("\xc3"));
    EXPECT_FALSE(unicode::is_valid_utf8("\xed\xa0\x80"));  // an encoded surrogate
    // Only the stranded lead byte is replaced: b is no continuation byte, so it survives as
    // itself.
    EXPECT_EQ(unicode::make_valid("a\xc3" "b"), "a\ufffd" "b");
    EXPECT_EQ(unicode::make_valid("ok"), "ok");
    EXPECT_EQ(unicode::decode("a\xffé😀"), U"a\uFFFDé😀");
    EXPECT_EQ(unicode::encode(U"é😀"), "é😀");
}
