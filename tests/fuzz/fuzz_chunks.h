// Cutting a fuzz input into a stream's reads, so that a reader fed in pieces can be held to the answer
// it gives for the whole.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace zuvo::fuzz {

// The first byte of `input` seeds the read sizes (1..64 bytes); the rest is the stream, answered in reads.
inline std::vector<std::string_view> cut_into_reads(std::string_view input, std::string_view& stream)
{
    std::uint32_t seed = input.empty() ? 1 : static_cast<std::uint8_t>(input[0]) + 1;
    stream = input.empty() ? input : input.substr(1);
    std::vector<std::string_view> reads;
    std::size_t at = 0;
    while (at < stream.size()) {
        seed = seed * 1103515245u + 12345u;
        std::size_t n = 1 + (seed >> 16) % 64;
        reads.push_back(stream.substr(at, n));
        at += n;
    }
    return reads;
}

} // namespace zuvo::fuzz
