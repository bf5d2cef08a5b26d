// The WAV reader over a whole file's bytes, and its samples.
#include <vector>

#include "audio/wav_reader.h"
#include "tests/fuzz/fuzz_support.h"

using namespace zuvo;
using namespace zuvo::audio;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto reader = WavReader::from_bytes(std::vector<std::uint8_t>(data, data + size));
    if (!reader.ok())
        return 0;
    auto& header = reader->header();
    FUZZ_CHECK(header.channels > 0 && header.bits_per_sample > 0);
    auto samples = reader->read_f32();
    if (samples.ok())
        FUZZ_CHECK(samples->size() * ((header.bits_per_sample + 7) / 8) <= size);
    return 0;
}
