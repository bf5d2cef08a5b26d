// format(): fills each "{}" of a pattern with the next argument, as the system's texts are written.
#pragma once

#include <iomanip>
#include <locale>
#include <sstream>
#include <string>
#include <string_view>

namespace zuvo {

namespace detail {
inline void append_arg(std::ostringstream& out, const std::string& v) { out << v; }
inline void append_arg(std::ostringstream& out, std::string_view v) { out << v; }
inline void append_arg(std::ostringstream& out, const char* v) { out << v; }
inline void append_arg(std::ostringstream& out, bool v) { out << (v ? "true" : "false"); }
template<typename T>
void append_arg(std::ostringstream& out, const T& v) { out << v; }

inline void format_rest(std::ostringstream& out, std::string_view pattern) { out << pattern; }

template<typename First, typename... Rest>
void format_rest(std::ostringstream& out, std::string_view pattern, const First& first, const Rest&... rest)
{
    auto at = pattern.find("{}");
    if (at == std::string_view::npos) {
        out << pattern;
        return;
    }
    out << pattern.substr(0, at);
    append_arg(out, first);
    format_rest(out, pattern.substr(at + 2), rest...);
}
} // namespace detail

template<typename... Args>
std::string format(std::string_view pattern, const Args&... args)
{
    std::ostringstream out;
    detail::format_rest(out, pattern, args...);
    return out.str();
}

// A number with a fixed count of decimals and a "." point, whatever LC_NUMERIC says
// (GTK adopts the user's locale, under which printf may write "5,0").
inline std::string fixed_decimals(double value, int decimals)
{
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << std::fixed << std::setprecision(decimals) << value;
    return out.str();
}

// A size bound in words: "16 MiB" when it is a whole number of MiB, else "{} bytes".
inline std::string size_bound_words(std::size_t bytes)
{
    constexpr std::size_t mib = 1024 * 1024;
    return bytes != 0 && bytes % mib == 0 ? format("{} MiB", bytes / mib) : format("{} bytes", bytes);
}

} // namespace zuvo
