/*
 * Pins the exact text that the transcript helpers give for known input. Normalisation is checked
 * as a whole through a table of input and output pairs, and the pronoun rule and the latency
 * median are also checked on their own. The last test changes the numeric locale of the whole
 * process, so it puts the "C" locale back before it checks or skips.
 */
#include "stt/transcript.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

using namespace zuvo::stt;

TEST(NormalizeTranscript, shows_text_as_the_pages_expect)
{
    struct Case {
        const char* in;
        const char* out;
    };
    // The rows pair up around the rules: all capitals are lowered but mixed case is kept, and
    // blank input gives an empty string, not a lone space.
    const Case cases[] = {
        {"HELLO WORLD", "Hello world"},
        {"i think i'm ready", "I think I'm ready"},
        {"so i' go", "So i' go"},
        {"Hello WORLD", "Hello WORLD"},
        {"123", "123"},
        {"what time is it?", "What time is it?"},
        {"  hello   there  ", "Hello there"},
        {"", ""},
        {" \t\n", ""},
        {"\u00a0\u3000HELLO\u2003THERE\u2028", "Hello there"},  // Unicode white space trims and splits
        {"\u00c9COLE I'LL GO", "\u00c9cole I'll go"},          // lowered, "i'll" mended, capitalised
        {"\u00df ok", "SS ok"},  // full upper-case mapping of the first character
        {"\u00e9cole", "\u00c9cole"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(normalize_transcript(c.in), c.out) << c.in;
}

TEST(FixPronounI, byte_rules)
{
    EXPECT_EQ(fix_pronoun_i("i"), "I");
    EXPECT_EQ(fix_pronoun_i("i'm"), "I'm");
    EXPECT_EQ(fix_pronoun_i("i'"), "i'");
    // U+2019, the typographic apostrophe, is not the ASCII one, so the word stays as it is.
    EXPECT_EQ(fix_pronoun_i("i\u2019m"), "i\u2019m");
    EXPECT_EQ(fix_pronoun_i("it"), "it");
}

TEST(MedianLatencyText, upper_middle_with_one_decimal)
{
    EXPECT_EQ(median_latency_text({}), "n/a");
    EXPECT_EQ(median_latency_text({3000, 5000}), "5.0");
    // Given out of order, so the result holds only if the values are sorted first: unsorted, the
    // middle one would be 9000.
    EXPECT_EQ(median_latency_text({1000, 9000, 2000}), "2.0");
    EXPECT_EQ(median_latency_text({1234}), "1.2");
}

// The desktop toolkit adopts the user's number format; the log line keeps its decimal point.
TEST(MedianLatencyText, keeps_the_decimal_point_under_a_comma_locale)
{
    zuvo::test::TempDir dir("locale");
    std::string command = "localedef -i de_DE -f UTF-8 " + (dir / "de_DE.UTF-8").string() + " >/dev/null 2>&1";
    bool have = false;
    std::string text;
    {
        zuvo::test::ScopedEnv locales("LOCPATH", dir.path.string());
        // Both steps must succeed: localedef has to build the locale, and setlocale has to accept
        // it. If the build fails, setlocale is not tried.
        have = std::system(command.c_str()) == 0 && std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
        text = have ? median_latency_text({3000, 5000}) : "";
        // Restored before the skip and the check below, either of which leaves the test, so that
        // later tests do not run with a decimal comma.
        std::setlocale(LC_NUMERIC, "C");
    }
    if (!have)
        GTEST_SKIP() << "no comma-decimal locale can be made here";
    EXPECT_EQ(text, "5.0");
}
