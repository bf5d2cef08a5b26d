// Test archives: byte images of ZIP files built by hand, for what a writer will not produce
// (lying sizes, bad checksums, encrypted or bzip2 flags), and real ones from libzip's writer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>
#include <zip.h>
#include <zlib.h>

namespace zuvo::attachments::testing {

// Builds archives as plain byte strings for tests. zip_image writes local headers, entry bytes,
// central directory and end records field by field from ZipEntry values, so a header can claim a
// size, checksum or method its bytes do not bear out. It copies data unchanged, so an entry of
// method 8 needs bytes from raw_deflate. written_zip takes the other way, through libzip and a
// temporary file, for archives whose headers agree with their content.
struct ZipEntry {
    ZipEntry(std::string name_, std::string data_ = {}) : name(std::move(name_)), data(std::move(data_)) {}

    std::string name;
    std::string data;                      // as stored in the archive
    std::uint16_t method = 0;              // 0 stored, 8 deflate, 12 bzip2
    // For a truthful deflate entry set this to the length before compression; the default would
    // repeat the compressed length.
    std::optional<std::uint64_t> declared; // uncompressed size in the headers (default: data's size)
    // ZIP checksums cover the uncompressed bytes, so a truthful deflate entry needs the CRC of the
    // original text here.
    std::optional<std::uint32_t> crc;      // default: the CRC-32 of data
    std::uint16_t flags = 0;               // bit 0: encrypted
};

inline void put16(std::string& out, std::uint32_t v)
{
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}
// Low half first, as ZIP is little-endian: 0x04034b50 comes out as 50 4B 03 04, the bytes "PK" 3
// 4.
inline void put32(std::string& out, std::uint32_t v)
{
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}
inline void put64(std::string& out, std::uint64_t v)
{
    put32(out, static_cast<std::uint32_t>(v));
    put32(out, static_cast<std::uint32_t>(v >> 32));
}

// With `zip64`, sizes live in ZIP64 extra fields and the end records are the ZIP64 ones.
inline std::string zip_image(const std::vector<ZipEntry>& entries, bool zip64 = false)
{
    std::string out;
    std::string directory;
    for (const auto& e : entries) {
        std::uint64_t declared = e.declared.value_or(e.data.size());
        std::uint32_t crc = e.crc.value_or(static_cast<std::uint32_t>(
            ::crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size()))));
        std::string extra;
        if (zip64) {
            // Extra field id 1, then its payload length: two 8-byte sizes make 16. The format
            // fixes their order, uncompressed before compressed.
            put16(extra, 0x0001);
            put16(extra, 16);
            put64(extra, declared);
            put64(extra, e.data.size());
        }
        // All ones in a 32-bit size field sends the reader to the ZIP64 extra field for the real
        // value.
        auto size32 = [&](std::uint64_t v) { return zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v); };
        // Taken before the local header is appended, because the directory must point at the
        // header's first byte. After one plain entry "a" holding 5 bytes it is 30 + 1 + 5 = 36.
        std::uint32_t offset = static_cast<std::uint32_t>(out.size());
        put32(out, 0x04034b50);
        put16(out, zip64 ? 45 : 20);
        put16(out, e.flags);
        put16(out, e.method);
        put32(out, 0); // time and date
        put32(out, crc);
        put32(out, size32(e.data.size()));
        put32(out, size32(declared));
        put16(out, static_cast<std::uint32_t>(e.name.size()));
        put16(out, static_cast<std::uint32_t>(extra.size()));
        out += e.name;
        out += extra;
        out += e.data;

        put32(directory, 0x02014b50);
        put16(directory, zip64 ? 45 : 20);
        put16(directory, zip64 ? 45 : 20);
        put16(directory, e.flags);
        put16(directory, e.method);
        put32(directory, 0);
        put32(directory, crc);
        put32(directory, size32(e.data.size()));
        put32(directory, size32(declared));
        put16(directory, static_cast<std::uint32_t>(e.name.size()));
        put16(directory, static_cast<std::uint32_t>(extra.size()));
        put16(directory, 0); // comment
        put16(directory, 0); // disk
        put16(directory, 0); // internal attributes
        put32(directory, 0); // external attributes
        put32(directory, offset);
        directory += e.name;
        directory += extra;
    }
    std::uint64_t directory_at = out.size();
    out += directory;
    if (zip64) {
        std::uint64_t record_at = out.size();
        put32(out, 0x06064b50);
        // Counts the record's bytes after this field: 2 + 2 + 4 + 4 + 4 * 8 = 44.
        put64(out, 44);
        put16(out, 45);
        put16(out, 45);
        put32(out, 0);
        put32(out, 0);
        put64(out, entries.size());
        put64(out, entries.size());
        put64(out, directory.size());
        put64(out, directory_at);
        put32(out, 0x07064b50);
        put32(out, 0);
        // The locator leads from the fixed end record back to the ZIP64 record, whose position was
        // noted before it was written.
        put64(out, record_at);
        put32(out, 1);
    }
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, zip64 ? 0xFFFF : static_cast<std::uint32_t>(entries.size()));
    put16(out, zip64 ? 0xFFFF : static_cast<std::uint32_t>(entries.size()));
    put32(out, zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(directory.size()));
    put32(out, zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(directory_at));
    put16(out, 0);
    return out;
}

// Raw deflate data (the ZIP method 8) of `data`.
inline std::string raw_deflate(const std::string& data)
{
    z_stream z {};
    // Negative window bits give bare deflate data; a zlib header and trailer would not be valid
    // inside a ZIP entry.
    deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    // Room for the worst case lets a single Z_FINISH call complete; the string is then cut to
    // total_out.
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// A real archive from libzip's writer, each entry deflated; its bytes.
inline std::string written_zip(const std::vector<std::pair<std::string, std::string>>& entries)
{
    auto path = std::filesystem::temp_directory_path() / ("zuvo-docx-" + std::to_string(::getpid()) + ".zip");
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive)
        return {};
    for (const auto& [name, data] : entries) {
        // The final 0 leaves the buffer with the caller. libzip reads it as late as zip_close, so
        // `entries` has to live until then.
        zip_source_t* source = zip_source_buffer(archive, data.data(), data.size(), 0);
        zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
        // A successful add hands the source to the archive; after a failed one it is still ours to
        // free, and the entry is left out.
        if (index < 0) {
            zip_source_free(source);
            continue;
        }
        zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0);
    }
    // libzip writes the file here, so reading it back has to come afterwards.
    zip_close(archive);
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::filesystem::remove(path);
    return bytes;
}

} // namespace zuvo::attachments::testing
