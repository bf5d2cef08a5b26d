// Reading the headers of a download's answer: Content-Range and Content-Length, as the downloader needs them.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zuvo::download {

struct ContentRange {
    enum class Form { Invalid, Unsatisfied, Range };
    Form form = Form::Invalid;
    std::uint64_t start = 0;             // Range only
    std::optional<std::uint64_t> total;  // Unsatisfied and Range

    static ContentRange invalid() { return {}; }
    static ContentRange unsatisfied(std::optional<std::uint64_t> total) { return {Form::Unsatisfied, 0, total}; }
    static ContentRange range(std::uint64_t start, std::optional<std::uint64_t> total) { return {Form::Range, start, total}; }
    bool operator==(const ContentRange&) const = default;
};

// "bytes S-E/N", "bytes */N"; the end E is never read, a total that is not a number is absent.
ContentRange parse_content_range(std::string_view value);

// An optional "+" and decimal digits that fit 64 bits; nothing otherwise.
std::optional<std::uint64_t> parse_u64(std::string_view text);

// Every byte a tab or in 32..126.
bool visible_ascii(std::string_view text);

} // namespace zuvo::download
