// Content-Range and number parsing for the downloader.
#include "download/content_range.h"

namespace zuvo::download {

namespace {

// Reads header text into numbers without throwing: failure comes back as an empty optional or the
// Invalid form. `parse_content_range` cuts the value at its fixed marks, trims the pieces and
// leaves the digits to `parse_u64`, which does no trimming itself.
std::string_view trim(std::string_view s)
{
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && blank(s.back()))
        s.remove_suffix(1);
    return s;
}

} // namespace

std::optional<std::uint64_t> parse_u64(std::string_view text)
{
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        // For 18446744073709551616 the last multiplication still fits, and adding the 6 overflows.
        if (__builtin_mul_overflow(value, 10u, &value) || __builtin_add_overflow(value, static_cast<unsigned>(c - '0'), &value))
            return std::nullopt;
    }
    return value;
}

bool visible_ascii(std::string_view text)
{
    for (unsigned char c : text)
        if (c != '\t' && (c < 32 || c > 126))
            return false;
    return true;
}

ContentRange parse_content_range(std::string_view value)
{
    auto text = trim(value);
    if (text.size() < 5 || text.substr(0, 5) != "bytes")
        return ContentRange::invalid();
    auto rest = trim(text.substr(5));
    auto slash = rest.find('/');
    if (slash == std::string_view::npos)
        return ContentRange::invalid();
    // An unreadable total does not spoil the range; it is just unknown.
    auto total = parse_u64(trim(rest.substr(slash + 1)));
    auto range = trim(rest.substr(0, slash));
    if (range == "*")
        return ContentRange::unsatisfied(total);
    // Without a hyphen the whole piece is the start, so "5/10" starts at 5; "-9" leaves nothing
    // before the hyphen and is invalid.
    auto start = parse_u64(trim(range.substr(0, range.find('-'))));
    if (!start)
        return ContentRange::invalid();
    return ContentRange::range(*start, total);
}

} // namespace zuvo::download
