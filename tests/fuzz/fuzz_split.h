// Cutting one fuzz input into several texts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zuvo::fuzz {

// The texts between `separator` bytes, in order (at least one, maybe empty).
inline std::vector<std::string> split_input(std::string_view input, char separator)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        auto at = input.find(separator, start);
        parts.emplace_back(input.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos)
            return parts;
        start = at + 1;
    }
}

} // namespace zuvo::fuzz
