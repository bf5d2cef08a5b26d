// Unicode helpers over ICU: code points, White_Space and the full default lower-case mapping.
#include "common/unicode.h"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace zuvo::unicode {

namespace {

// Walks UTF-8 text one code point at a time; an invalid sequence yields one negative value for
// its maximal ill-formed part, as ICU's U8_NEXT does.
template<typename Fn>
void each_code_point(std::string_view utf8, Fn&& fn)
{
    const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
    int32_t length = static_cast<int32_t>(utf8.size());
    int32_t i = 0;
    while (i < length) {
        int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, length, c);
        // `fn` gets the code point and its byte range, start to i with the end excluded, and
        // returns false to stop the walk.
        if (!fn(c, static_cast<std::size_t>(start), static_cast<std::size_t>(i)))
            return;
    }
}

// The macro checks nothing, so `c` must be a valid code point and no surrogate; encode filters its
// input for this, and make_valid passes only U+FFFD.
void append_utf8(std::string& out, UChar32 c)
{
    char buffer[U8_MAX_LENGTH];
    int32_t n = 0;
    U8_APPEND_UNSAFE(reinterpret_cast<uint8_t*>(buffer), n, c);
    out.append(buffer, static_cast<std::size_t>(n));
}

} // namespace

std::size_t length(std::string_view utf8)
{
    std::size_t count = 0;
    each_code_point(utf8, [&](UChar32, std::size_t, std::size_t) { ++count; return true; });
    return count;
}

std::string take(std::string_view utf8, std::size_t n)
{
    std::size_t count = 0;
    std::size_t end = 0;
    each_code_point(utf8, [&](UChar32, std::size_t, std::size_t next) {
        // Tested before counting, so `end` stays behind the n-th code point. For "éa" and n = 1,
        // the first call sets end to 2 and the second stops. With n = 0 the result is empty.
        if (count == n)
            return false;
        ++count;
        end = next;
        return true;
    });
    return std::string(utf8.substr(0, end));
}

std::string take_characters(std::string_view utf8, std::size_t n)
{
    // A text that fits is returned whole, without the cost of a break iterator.
    if (length(utf8) <= n)
        return std::string(utf8);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> clusters(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // The UText refers to the caller's bytes and does not copy them, so it must be closed before
    // they go away.
    UText* text = utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status);
    if (U_SUCCESS(status))
        clusters->setText(text, status);
    std::size_t end = 0;
    if (U_SUCCESS(status)) {
        // Boundaries are byte offsets into the UTF-8 text.
        std::size_t count = 0;
        for (int32_t at = clusters->next(); at != icu::BreakIterator::DONE; at = clusters->next()) {
            auto next = static_cast<std::size_t>(at);
            // Clusters are measured in code points. For "e" + U+0301 + "x" and n = 2, the first
            // cluster counts 2 and moves end to byte 3; "x" would make 3, so the loop stops there.
            count += length(utf8.substr(end, next - end));
            if (count > n)
                break;
            end = next;
        }
    }
    utext_close(text);
    // `end` is still 0 when the first cluster alone exceeds n or when ICU reported an error; both
    // fall back to a cut between code points.
    return end == 0 ? take(utf8, n) : std::string(utf8.substr(0, end));
}

bool is_white_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

bool shows_nothing(std::string_view utf8)
{
    bool nothing = true;
    each_code_point(utf8, [&](UChar32 c, std::size_t, std::size_t) {
        if (c < 0)
            return nothing = false;  // shown as U+FFFD
        auto type = u_charType(c);
        // Holds the verdict on the latest code point, and the walk stops at the first visible one.
        // Empty text never gets here and keeps the initial true.
        nothing = type == U_FORMAT_CHAR || type == U_CONTROL_CHAR || is_white_space(static_cast<char32_t>(c));
        return nothing;
    });
    return nothing;
}

std::string trim(std::string_view utf8)
{
    // From both ends inwards, so that a long text costs only its blank ends.
    std::size_t start_of_text = utf8.size();
    each_code_point(utf8, [&](UChar32 c, std::size_t start, std::size_t) {
        if (c >= 0 && is_white_space(static_cast<char32_t>(c)))
            return true;
        // Not reached when the text is all blank: start_of_text then stays at the size, the
        // backward loop does not run and the result is empty.
        start_of_text = start;
        return false;
    });
    const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
    auto first = static_cast<int32_t>(start_of_text);
    auto last = static_cast<int32_t>(utf8.size());
    while (last > first) {
        int32_t previous = last;
        UChar32 c;
        // Moves `previous` to the start of the code point before it; `last` follows only if that
        // was white space. For " a ", first is 1 and last goes from 3 to 2, which leaves "a".
        U8_PREV(s, first, previous, c);
        if (c < 0 || !is_white_space(static_cast<char32_t>(c)))
            break;
        last = previous;
    }
    return std::string(utf8.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(last - first)));
}

std::string collapse(std::string_view utf8)
{
    std::string out;
    out.reserve(utf8.size());
    bool pending_space = false;
    each_code_point(utf8, [&](UChar32 c, std::size_t start, std::size_t next) {
        if (c >= 0 && is_white_space(static_cast<char32_t>(c))) {
            // A space is only noted here and written before the next visible code point. Leading
            // blanks are dropped because `out` is empty, trailing ones because nothing follows: "
            // a \t b " gives "a b".
            pending_space = !out.empty();
            return true;
        }
        if (pending_space)
            out += ' ';
        pending_space = false;
        // Copies the source bytes, so an invalid sequence passes through unchanged.
        out.append(utf8.substr(start, next - start));
        return true;
    });
    return out;
}

std::string to_lower(std::string_view utf8)
{
    auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    // The root locale keeps the result the same on every system; under a Turkish locale "I" would
    // become a dotless "ı".
    text.toLower(icu::Locale::getRoot());
    std::string out;
    text.toUTF8String(out);
    return out;
}

std::u32string decode(std::string_view utf8)
{
    std::u32string out;
    out.reserve(utf8.size());
    each_code_point(utf8, [&](UChar32 c, std::size_t, std::size_t) {
        // One U+FFFD stands for each ill-formed part, so the result has as many elements as length
        // counts.
        out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
        return true;
    });
    return out;
}

std::string encode(std::u32string_view code_points)
{
    std::string out;
    out.reserve(code_points.size());
    for (char32_t c : code_points) {
        // Surrogates and values above 0x10FFFF have no UTF-8 form. 0xD800, for example, is written
        // as U+FFFD, three bytes long.
        bool valid = c < 0x110000 && !(c >= 0xD800 && c <= 0xDFFF);
        append_utf8(out, valid ? static_cast<UChar32>(c) : 0xFFFD);
    }
    return out;
}

std::string make_valid(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    // Valid sequences are copied byte for byte. The bytes 61 FF 62 become "a", U+FFFD, "b", so the
    // result can be longer than the input.
    each_code_point(bytes, [&](UChar32 c, std::size_t start, std::size_t next) {
        if (c < 0)
            append_utf8(out, 0xFFFD);
        else
            out.append(bytes.substr(start, next - start));
        return true;
    });
    return out;
}

bool is_valid_utf8(std::string_view bytes)
{
    bool valid = true;
    each_code_point(bytes, [&](UChar32 c, std::size_t, std::size_t) {
        if (c < 0)
            valid = false;
        // Ends the walk at the first invalid sequence; empty input is valid.
        return valid;
    });
    return valid;
}

} // namespace zuvo::unicode
