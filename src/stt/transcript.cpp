// Transcript normalisation on ICU.
#include "stt/transcript.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <sstream>

#include "common/format.h"
#include "common/unicode.h"

namespace zuvo::stt {

namespace {

// Goes by Unicode's Lowercase property, so "é" counts as well as "e". U8_NEXT moves on by a whole
// code point and gives a negative value for malformed bytes, which are skipped.
bool has_lowercase_letter(std::string_view text)
{
    int32_t at = 0;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    while (at < length) {
        UChar32 c;
        U8_NEXT(bytes, at, length, c);
        if (c >= 0 && u_hasBinaryProperty(c, UCHAR_LOWERCASE))
            return true;
    }
    return false;
}

// The first code point replaced by its full upper-case mapping (which may be several characters).
std::string capitalise_first(const std::string& text)
{
    if (text.empty())
        return text;
    // After U8_NEXT this is the byte length of the first character, and the return below cuts the
    // rest of the text there: 2 for "é", 1 for "h".
    int32_t at = 0;
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), at, static_cast<int32_t>(text.size()), c);
    if (c < 0)
        return text;
    UChar source[2];
    int32_t source_length = 0;
    UBool error = false;
    U16_APPEND(source, source_length, 2, c, error);
    (void)error; // a code point always fits in two units
    UChar upper[8];
    UErrorCode status = U_ZERO_ERROR;
    // The empty locale name selects ICU's root rules, so "i" becomes "I" even for a Turkish user.
    // One character may grow: "ß" gives "SS" with length 2. On failure the text is returned
    // unchanged.
    int32_t upper_length = u_strToUpper(upper, 8, source, source_length, "", &status);
    if (U_FAILURE(status))
        return text;
    char utf8[32];
    int32_t utf8_length = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8(utf8, sizeof utf8, &utf8_length, upper, upper_length, &status);
    if (U_FAILURE(status))
        return text;
    return std::string(utf8, static_cast<std::size_t>(utf8_length)) + text.substr(static_cast<std::size_t>(at));
}

} // namespace

std::string fix_pronoun_i(std::string_view word)
{
    if (word == "i")
        return "I";
    if (word.size() > 2 && word.substr(0, 2) == "i'")
        return "I'" + std::string(word.substr(2));
    return std::string(word);
}

std::string normalize_transcript(std::string_view text)
{
    std::string trimmed = unicode::trim(text);
    if (trimmed.empty())
        return {};
    // One lower-case letter anywhere keeps the text's own case: "HELLO WORLD" is lowered, "Hello
    // WORLD" is not.
    if (!has_lowercase_letter(trimmed))
        trimmed = unicode::to_lower(trimmed);
    // After collapsing, words are separated by exactly one U+0020.
    std::string collapsed = unicode::collapse(trimmed);
    std::string joined;
    std::size_t start = 0;
    // For "i am" (size 4) the words start at 0 and 2; the last one ends at 4, which sets start to
    // 5 and ends the loop.
    while (start <= collapsed.size()) {
        std::size_t end = collapsed.find(' ', start);
        if (end == std::string::npos)
            end = collapsed.size();
        if (!joined.empty())
            joined += ' ';
        joined += fix_pronoun_i(std::string_view(collapsed).substr(start, end - start));
        start = end + 1;
    }
    return capitalise_first(joined);
}

std::string median_latency_text(std::vector<std::uint64_t> latencies_us)
{
    if (latencies_us.empty())
        return "n/a";
    // Sorts the function's own copy, so the caller's order is untouched. Two values, 3000 and
    // 5000, give index 1 and so 5.0 ms.
    std::sort(latencies_us.begin(), latencies_us.end());
    double ms = static_cast<double>(latencies_us[latencies_us.size() / 2]) / 1000.0;
    return zuvo::fixed_decimals(ms, 1);
}

} // namespace zuvo::stt
