// WavReader: a RIFF/WAVE reader (PCM, IEEE float and WAVE_FORMAT_EXTENSIBLE) that refuses a cut-off data chunk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"

namespace zuvo::audio {

enum class WavSampleKind { Int, Float };

struct WavHeader {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    std::uint16_t bits_per_sample = 0;
    WavSampleKind kind = WavSampleKind::Int;
};

class WavReader {
public:
    // Reads the file and its header; the error text says what is wrong.
    static Result<WavReader> open(const std::filesystem::path&);
    // The same over a whole file's bytes already read.
    static Result<WavReader> from_bytes(std::vector<std::uint8_t> bytes);

    const WavHeader& header() const { return m_header; }
    // Every sample in file order: 16-bit integers scaled by 2^-15, 32-bit floats as they are.
    Result<std::vector<float>> read_f32() const;

private:
    WavHeader m_header;
    std::vector<std::uint8_t> m_bytes;
    std::size_t m_data_offset = 0;
    std::size_t m_data_size = 0;    // as the data chunk declares it
};

} // namespace zuvo::audio
