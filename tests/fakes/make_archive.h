// Test helper: small archives made with libarchive's and libzip's writers (.tar.bz2, .tar.zst, .tar,
// ZIP), and hand-built tar blocks for what the writers refuse (tar type 7, a pax path behind a
// harmless ustar name). Link PkgConfig::ARCHIVE and PkgConfig::ZIP.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <vector>
#include <zip.h>

namespace zuvo::test {

// Turns a list of entry descriptions into a small archive on disk. make_archive sends ZIP to
// make_zip and the tar formats to make_tar, which uses libarchive's writer unless an entry asks
// for raw_type or pax_path; then hand_built_tar assembles the whole stream as bytes and
// write_compressed stores it. Entries are written in the order given. Failures that the helpers
// check for are thrown as std::runtime_error, so a test stops where its archive could not be made.
struct ArchiveEntry {
    enum class Type { File, Dir, Symlink, Hardlink, Fifo, CharDevice };
    std::string name;
    std::string content;
    Type type = Type::File;
    std::string link;  // target of a link
    unsigned mode = 0644;
    // Tar only: a hand-built header with this type byte ('7', 'V', ...) instead of the writer's.
    std::optional<char> raw_type;
    // Tar only: a pax extended header giving this path, with `name` as the ustar name.
    std::optional<std::string> pax_path;
    // ZIP only: traditional PKWARE encryption with this password; the name stored as CP437 bytes.
    std::optional<std::string> password;
    bool cp437_name = false;
};

enum class ArchiveFormat { TarBz2, TarZst, Tar, Zip };

namespace archive_detail {

inline void check(int rc, archive* a, const char* what)
{
    // ARCHIVE_OK is 0 and libarchive's warnings are negative, so a mere warning throws as well.
    if (rc < ARCHIVE_OK)
        throw std::runtime_error(std::string(what) + ": " + (a ? archive_error_string(a) : "?"));
}

inline void add_filter(archive* a, ArchiveFormat format)
{
    if (format == ArchiveFormat::TarBz2)
        check(archive_write_add_filter_bzip2(a), a, "bzip2");
    else if (format == ArchiveFormat::TarZst)
        check(archive_write_add_filter_zstd(a), a, "zstd");
}

// One 512-byte ustar header.
// Writes the header's checksum: the sum of its bytes, the checksum field counted as spaces.
inline void seal_tar_header(std::string& h)
{
    // The eight bytes must be spaces before summing, adding 8 * 32 = 256 to the total, because a
    // reader recomputes the sum in the same way.
    std::memset(h.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h)
        sum += c;
    // Six octal digits and a NUL fill bytes 148 to 154. The largest possible sum, 512 * 255 =
    // 130560, still fits in six digits.
    std::snprintf(h.data() + 148, 8, "%06o", sum);
    h[155] = ' ';
}

inline std::string tar_header(const std::string& name, char type, std::size_t size, const std::string& link = "")
{
    std::string h(512, '\0');
    // A name of 100 bytes fills its field with no NUL, and a longer one is cut there; a longer
    // path needs pax_path.
    std::memcpy(h.data(), name.data(), std::min<std::size_t>(name.size(), 100));
    std::snprintf(h.data() + 100, 8, "%07o", 0644);
    std::snprintf(h.data() + 108, 8, "%07o", 0);
    std::snprintf(h.data() + 116, 8, "%07o", 0);
    std::snprintf(h.data() + 124, 12, "%011zo", size);
    std::snprintf(h.data() + 136, 12, "%011o", 0);
    h[156] = type;
    std::memcpy(h.data() + 157, link.data(), std::min<std::size_t>(link.size(), 100));
    // The literal is split because "\000" would be read as one octal escape; the eight bytes are
    // ustar, a NUL and the version 00.
    std::memcpy(h.data() + 257, "ustar\0" "00", 8);
    // Must come last, since the checksum covers the fields above.
    seal_tar_header(h);
    return h;
}

inline std::string padded(std::string data)
{
    // Rounds up to whole 512-byte blocks: 0 stays 0, 1 becomes 512, 512 stays 512 and 513 becomes
    // 1024.
    data.resize((data.size() + 511) / 512 * 512, '\0');
    return data;
}

// The whole tar stream built by hand.
inline std::string hand_built_tar(const std::vector<ArchiveEntry>& entries)
{
    std::string out;
    for (const auto& e : entries) {
        if (e.pax_path) {
            std::string record = " path=" + *e.pax_path + "\n";
            std::size_t len = record.size();
            // A pax record starts with its own length, digits included, so the length is raised
            // until it agrees with itself. For the path ab the rest is 9 bytes: 9 gives 1 + 9 =
            // 10, 10 gives 2 + 9 = 11, and 11 holds, making "11 path=ab" and a newline.
            while (std::to_string(len).size() + record.size() != len)
                len = std::to_string(len).size() + record.size();
            record = std::to_string(len) + record;
            // The extended header applies to the header that follows it, so it must come just
            // before the entry's own.
            out += tar_header("PaxHeaders/x", 'x', record.size()) + padded(record);
        }
        char type = e.raw_type ? *e.raw_type
                    : e.type == ArchiveEntry::Type::Dir ? '5'
                    : e.type == ArchiveEntry::Type::Symlink ? '2'
                    : e.type == ArchiveEntry::Type::Hardlink ? '1'
                    : e.type == ArchiveEntry::Type::Fifo ? '6'
                    : e.type == ArchiveEntry::Type::CharDevice ? '3'
                                                               : '0';
        // Other types, such as 'V' or a link, get size 0 and their content is dropped; a size
        // without its blocks would make a reader take the next header for data.
        bool has_data = type == '0' || type == '7' || type == '\0';
        out += tar_header(e.name, type, has_data ? e.content.size() : 0, e.link);
        if (has_data)
            out += padded(e.content);
    }
    // Two zero blocks mark the end of a tar.
    out += std::string(1024, '\0');
    return out;
}

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

} // namespace archive_detail

// Compresses `bytes` as one raw stream (bzip2 or zstd), as a damaged or hand-built tar needs.
inline void write_compressed(const std::filesystem::path& path, ArchiveFormat format, const std::string& bytes)
{
    using namespace archive_detail;
    if (format == ArchiveFormat::Tar || format == ArchiveFormat::Zip) {
        write_bytes(path, bytes);
        return;
    }
    archive* a = archive_write_new();
    add_filter(a, format);
    // The raw format stores the data alone, so the entry below serves only libarchive's calls and
    // its name does not reach the file.
    check(archive_write_set_format_raw(a), a, "raw");
    check(archive_write_open_filename(a, path.c_str()), a, "open");
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, "data");
    archive_entry_set_filetype(entry, AE_IFREG);
    check(archive_write_header(a, entry), a, "header");
    if (!bytes.empty())
        archive_write_data(a, bytes.data(), bytes.size());
    archive_entry_free(entry);
    check(archive_write_close(a), a, "close");
    archive_write_free(a);
}

inline void make_tar(const std::filesystem::path& path, ArchiveFormat format, const std::vector<ArchiveEntry>& entries)
{
    using namespace archive_detail;
    bool by_hand = false;
    // One such entry switches the whole archive to hand-built, where each header gets mode 0644
    // and e.mode is not used.
    for (const auto& e : entries)
        by_hand = by_hand || e.raw_type || e.pax_path;
    if (by_hand) {
        write_compressed(path, format, hand_built_tar(entries));
        return;
    }
    archive* a = archive_write_new();
    add_filter(a, format);
    check(archive_write_set_format_pax_restricted(a), a, "format");
    check(archive_write_open_filename(a, path.c_str()), a, "open");
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_perm(entry, e.mode);
        switch (e.type) {
        case ArchiveEntry::Type::File:
            archive_entry_set_filetype(entry, AE_IFREG);
            // The tar header holds the size, so it must be set before the header is written.
            archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
            break;
        case ArchiveEntry::Type::Dir: archive_entry_set_filetype(entry, AE_IFDIR); break;
        case ArchiveEntry::Type::Symlink:
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, e.link.c_str());
            break;
        case ArchiveEntry::Type::Hardlink:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_hardlink(entry, e.link.c_str());
            break;
        case ArchiveEntry::Type::Fifo: archive_entry_set_filetype(entry, AE_IFIFO); break;
        case ArchiveEntry::Type::CharDevice:
            archive_entry_set_filetype(entry, AE_IFCHR);
            archive_entry_set_rdev(entry, makedev(1, 3));
            break;
        }
        check(archive_write_header(a, entry), a, "header");
        if (e.type == ArchiveEntry::Type::File && !e.content.empty())
            archive_write_data(a, e.content.data(), e.content.size());
        archive_entry_free(entry);
    }
    check(archive_write_close(a), a, "close");
    archive_write_free(a);
}

inline void make_zip(const std::filesystem::path& path, const std::vector<ArchiveEntry>& entries, bool store = false)
{
    // ZIP_EXCL refuses an existing file, so an old one is removed first.
    std::filesystem::remove(path);
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_EXCL, &err);
    if (!z)
        throw std::runtime_error("zip_open failed");
    for (const auto& e : entries) {
        // ZIP_FL_OVERWRITE makes a later file of the same name replace the earlier one, so
        // duplicates do not survive here.
        zip_flags_t name_flags = ZIP_FL_OVERWRITE | (e.cp437_name ? ZIP_FL_ENC_CP437 : ZIP_FL_ENC_UTF_8);
        zip_int64_t index = -1;
        if (e.type == ArchiveEntry::Type::Dir) {
            index = zip_dir_add(z, e.name.c_str(), name_flags);
        } else {
            const std::string& data = e.type == ArchiveEntry::Type::Symlink ? e.link : e.content;
            // The 0 leaves the buffer with the caller: libzip reads it only in zip_close, so the
            // entries must stay alive and unchanged until then. That is why data is a reference
            // and not a local copy.
            zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
            index = zip_file_add(z, e.name.c_str(), src, name_flags);
            // The archive takes over the source only when the add succeeds.
            if (index < 0)
                zip_source_free(src);
        }
        if (index < 0)
            throw std::runtime_error(std::string("zip add: ") + zip_strerror(z));
        unsigned kind = e.type == ArchiveEntry::Type::Symlink ? S_IFLNK : e.type == ArchiveEntry::Type::Dir ? S_IFDIR : S_IFREG;
        // The Unix mode sits in the upper 16 bits: a regular file with 0644 is 0x81A4, stored as
        // 0x81A40000.
        zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX, (kind | e.mode) << 16);
        if (store)
            zip_set_file_compression(z, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
        if (e.password && zip_file_set_encryption(z, static_cast<zip_uint64_t>(index), ZIP_EM_TRAD_PKWARE, e.password->c_str()) != 0)
            throw std::runtime_error(std::string("zip encryption: ") + zip_strerror(z));
    }
    // The contents are read, compressed and written here, so a write error shows up now and not at
    // the add.
    if (zip_close(z) != 0)
        throw std::runtime_error(std::string("zip_close: ") + zip_strerror(z));
}

// Any of the formats, chosen by `format`.
inline void make_archive(const std::filesystem::path& path, ArchiveFormat format, const std::vector<ArchiveEntry>& entries)
{
    // store stays false on this path; call make_zip directly for uncompressed entries.
    if (format == ArchiveFormat::Zip)
        make_zip(path, entries);
    else
        make_tar(path, format, entries);
}

} // namespace zuvo::test
