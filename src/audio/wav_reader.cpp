// WavReader: walks the RIFF chunks for "fmt " and "data".
#include "audio/wav_reader.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "common/format.h"

namespace zuvo::audio {

namespace {

// Reads two bytes, low byte first, as RIFF stores its numbers, whatever the byte order of the
// machine. There is no length check here, so the caller makes sure the bytes exist.
std::uint16_t u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
// Each byte is widened to unsigned before its shift, because a top byte of 0x80 or more shifted by
// 24 would not fit a signed int. The bytes 44 AC 00 00 give 0xAC44, which is 44100.
std::uint32_t u32(const std::uint8_t* p) { return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) | (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24); }

constexpr std::uint16_t format_pcm = 1;
constexpr std::uint16_t format_float = 3;
constexpr std::uint16_t format_extensible = 0xFFFE;
// The tail that every KSDATAFORMAT_SUBTYPE GUID shares after its two-byte format code.
constexpr std::uint8_t subtype_tail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

} // namespace

Result<WavReader> WavReader::open(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return Error(format("{}: {}", path.string(), std::strerror(errno)));
    std::vector<std::uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
    if (in.bad())
        return Error(format("{}: read error", path.string()));
    return from_bytes(std::move(bytes));
}

Result<WavReader> WavReader::from_bytes(std::vector<std::uint8_t> bytes)
{
    WavReader r;
    // The bytes move in before parsing, and the reader keeps offsets into them, not pointers, so
    // it can itself be moved.
    r.m_bytes = std::move(bytes);
    const auto& b = r.m_bytes;
    // Twelve bytes hold "RIFF", a four-byte size and "WAVE". That size is not consulted; the walk
    // below is bounded by the bytes really there.
    if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0)
        return Error("not a RIFF file");
    if (std::memcmp(b.data() + 8, "WAVE", 4) != 0)
        return Error("not a WAVE file");

    bool have_fmt = false;
    std::size_t at = 12;
    // Fewer than 8 bytes left cannot hold a chunk's id and size, so a short tail ends the walk.
    while (at + 8 <= b.size()) {
        const std::uint8_t* id = b.data() + at;
        std::size_t size = u32(b.data() + at + 4);
        std::size_t body = at + 8;
        if (std::memcmp(id, "fmt ", 4) == 0) {
            // The fields read below end at byte 16 of the chunk, so the reads need this check
            // first.
            if (size < 16 || body + size > b.size())
                return Error("the fmt chunk is too short");
            std::uint16_t tag = u16(b.data() + body);
            r.m_header.channels = u16(b.data() + body + 2);
            r.m_header.sample_rate = u32(b.data() + body + 4);
            std::uint16_t block_align = u16(b.data() + body + 12);
            r.m_header.bits_per_sample = u16(b.data() + body + 14);
            if (tag == format_extensible) {
                // The GUID starts at byte 24 and takes 16 bytes, hence 40. Its first two bytes
                // carry the real format code, which replaces the tag.
                if (size < 40)
                    return Error("the extensible fmt chunk is too short");
                const std::uint8_t* guid = b.data() + body + 24;
                if (std::memcmp(guid + 2, subtype_tail, sizeof subtype_tail) != 0)
                    return Error("unknown extensible sub-format");
                tag = u16(guid);
            }
            if (tag == format_pcm)
                r.m_header.kind = WavSampleKind::Int;
            else if (tag == format_float)
                r.m_header.kind = WavSampleKind::Float;
            else
                return Error(format("unsupported audio format {}", tag));
            if (r.m_header.channels == 0 || r.m_header.bits_per_sample == 0)
                return Error("the fmt chunk has no channels or no sample size");
            // Sample sizes round up to whole bytes: 16-bit stereo needs 2 * 2 = 4, and 12-bit mono
            // needs 2.
            if (block_align != r.m_header.channels * ((r.m_header.bits_per_sample + 7) / 8))
                return Error("the fmt chunk's block alignment does not fit its sample size");
            have_fmt = true;
        } else if (std::memcmp(id, "data", 4) == 0) {
            if (!have_fmt)
                return Error("the data chunk comes before the fmt chunk");
            // The declared size is stored unchecked, so the header of a cut-off file can still be
            // read; read_f32() compares it with the bytes present.
            r.m_data_offset = body;
            r.m_data_size = size;
            return r;
        }
        // Chunks start at even offsets, so an odd size is followed by a pad byte: a body at 44
        // with size 5 puts the next chunk at 50.
        at = body + size + (size & 1);
    }
    return Error(have_fmt ? "no data chunk" : "no fmt chunk");
}

Result<std::vector<float>> WavReader::read_f32() const
{
    const std::size_t bytes_per_sample = (m_header.bits_per_sample + 7) / 8;
    const bool int16 = m_header.kind == WavSampleKind::Int && m_header.bits_per_sample == 16;
    const bool float32 = m_header.kind == WavSampleKind::Float && m_header.bits_per_sample == 32;
    // from_bytes() also accepts other sizes, such as 24-bit integers; their header is available,
    // but their samples are refused here.
    if (!int16 && !float32)
        return Error(format("unsupported WAV sample format {}/{}-bit", m_header.kind == WavSampleKind::Int ? "Int" : "Float", m_header.bits_per_sample));
    // This cannot go below zero: the walk accepted the data chunk only with its 8-byte head inside
    // the file.
    const std::size_t present = m_bytes.size() - m_data_offset;
    if (present < m_data_size)
        return Error(format("the data chunk is cut off: {} of {} bytes present", present, m_data_size));
    // The size must be whole frames, one sample for each channel. With 16-bit stereo a frame is 4
    // bytes, so 6 bytes are refused.
    if (m_data_size % (bytes_per_sample * m_header.channels) != 0)
        return Error("the data chunk ends inside a sample");
    const std::uint8_t* p = m_bytes.data() + m_data_offset;
    std::vector<float> out(m_data_size / bytes_per_sample);
    if (int16) {
        // The cast to a signed type turns 0x8000 into -32768 and so into -1.0, while 0x7FFF gives
        // just under 1.0.
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = static_cast<float>(static_cast<std::int16_t>(u16(p + 2 * i))) * (1.0f / 32768.0f);
    } else {
        for (std::size_t i = 0; i < out.size(); ++i) {
            // Building the bits with u32() and copying them needs no alignment of the data and
            // keeps the file's byte order out of the result.
            std::uint32_t bits = u32(p + 4 * i);
            std::memcpy(&out[i], &bits, sizeof bits);
        }
    }
    return out;
}

} // namespace zuvo::audio
