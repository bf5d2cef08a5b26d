// The WAV reader over a whole file's bytes, and its samples. With the first byte odd, the rest is a
// file's bytes as they come; with it even, the target writes the file: a fmt chunk from the input's
// fields, a data chunk declaring one size and holding the rest of the input. Then a declared size
// past the bytes present must be refused as a cut data chunk, and the samples read must be exactly
// the declared ones.
#include <cstring>
#include <vector>

#include "audio/wav_reader.h"
#include "tests/fuzz/fuzz_support.h"

using namespace zuvo;
using namespace zuvo::audio;

namespace {

void put16(std::vector<std::uint8_t>& out, std::uint16_t v)
{
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v)
{
    put16(out, static_cast<std::uint16_t>(v));
    put16(out, static_cast<std::uint16_t>(v >> 16));
}

void put_id(std::vector<std::uint8_t>& out, const char* id) { out.insert(out.end(), id, id + 4); }

std::uint32_t read32(const std::uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24); }

void check_file(const std::uint8_t* data, std::size_t size)
{
    auto reader = WavReader::from_bytes(std::vector<std::uint8_t>(data, data + size));
    if (!reader.ok())
        return;
    auto& header = reader->header();
    FUZZ_CHECK(header.channels > 0 && header.bits_per_sample > 0);
    auto samples = reader->read_f32();
    if (samples.ok())
        FUZZ_CHECK(samples->size() * ((header.bits_per_sample + 7) / 8) <= size);
}

// Input: float or not (1 byte), channels (1 byte), declared data size (4 bytes), then the data.
void check_written(const std::uint8_t* data, std::size_t size)
{
    if (size < 6)
        return;
    bool is_float = data[0] & 1;
    std::uint16_t channels = static_cast<std::uint16_t>(data[1] % 8 + 1);
    std::uint32_t declared = read32(data + 2);
    std::uint16_t bits = is_float ? 32 : 16;
    std::uint16_t block = static_cast<std::uint16_t>(channels * bits / 8);
    std::vector<std::uint8_t> file;
    put_id(file, "RIFF");
    put32(file, 0); // the RIFF size is not read
    put_id(file, "WAVE");
    put_id(file, "fmt ");
    put32(file, 16);
    put16(file, is_float ? 3 : 1);
    put16(file, channels);
    put32(file, 16000);
    put32(file, 16000u * block);
    put16(file, block);
    put16(file, bits);
    put_id(file, "data");
    put32(file, declared);
    file.insert(file.end(), data + 6, data + size);
    std::size_t present = size - 6;

    auto reader = WavReader::from_bytes(file);
    FUZZ_CHECK(reader.ok());
    FUZZ_CHECK(reader->header().channels == channels && reader->header().bits_per_sample == bits);
    auto samples = reader->read_f32();
    if (declared > present) {
        FUZZ_CHECK(!samples.ok() && samples.error_text().starts_with("the data chunk is cut off"));
    } else if (declared % block != 0) {
        FUZZ_CHECK(!samples.ok());
    } else {
        FUZZ_CHECK(samples.ok() && samples->size() == declared / (bits / 8));
        if (is_float && !samples->empty()) {
            float last;
            std::memcpy(&last, data + 6 + declared - 4, 4);
            FUZZ_CHECK(std::memcmp(&last, &samples->back(), 4) == 0);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    if (data[0] & 1)
        check_file(data + 1, size - 1);
    else
        check_written(data + 1, size - 1);
    return 0;
}
