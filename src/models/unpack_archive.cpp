// Archive unpacking: tar over bzip2 through libarchive, ZIP through libzip, one entry at a time.
#include "models/unpack_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <zip.h>

#include "common/file_io.h"
#include "common/format.h"
#include "common/os_error.h"
#include "common/unicode.h"

namespace zuvo::models {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t k_piece = 8192;

struct ArchiveReadDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct ZipDeleter {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileDeleter {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

Error io(const std::string& detail) { return unpack_error(UnpackErrorKind::Io, detail); }
Error unsafe(const std::string& name) { return unpack_error(UnpackErrorKind::UnsafePath, name); }

std::string ascii_lower(std::string text)
{
    for (auto& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

bool ends_with(std::string_view text, std::string_view tail)
{
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

Result<void> make_dirs(const fs::path& dir)
{
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
        return io(os_error_text(ec.value()));
    return success();
}

// A file being written: created 0666 before the umask, truncated.
class OutFile {
public:
    static Result<OutFile> create(const fs::path& path)
    {
        if (path.has_parent_path())
            ZUVO_TRY(make_dirs(path.parent_path()));
        auto fd = open_fd(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (!fd.ok())
            return io(os_error_text(fd.error().code));
        return OutFile(std::move(fd).value());
    }

    Result<void> write(const char* data, std::size_t n) { return as_io(write_all(m_fd.get(), std::string_view(data, n))); }
    Result<void> close() { return as_io(m_fd.close()); }

private:
    explicit OutFile(UniqueFd fd) : m_fd(std::move(fd)) {}
    static Result<void> as_io(const Result<void>& done)
    {
        if (!done.ok())
            return io(os_error_text(done.error().code));
        return success();
    }
    UniqueFd m_fd;
};

} // namespace

bool unsafe_tar_path(std::string_view path)
{
    if (path.empty() || path.front() == '/')
        return true;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        auto part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (part == "..")
            return true;
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return false;
}

namespace {

Result<std::vector<fs::path>> unpack_tar(const fs::path& archive_path, const fs::path& destination)
{
    std::unique_ptr<archive, ArchiveReadDeleter> a(archive_read_new());
    archive_read_support_format_tar(a.get());
    archive_read_support_filter_bzip2(a.get());
    if (archive_read_open_filename(a.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK)
        return io(archive_error_string(a.get()) ? archive_error_string(a.get()) : "cannot open the archive");
    std::vector<fs::path> written;
    std::vector<char> buffer(k_piece);
    for (;;) {
        archive_entry* entry = nullptr;
        int rc = archive_read_next_header(a.get(), &entry);
        if (rc == ARCHIVE_EOF)
            break;
        if (rc < ARCHIVE_WARN)
            return io(archive_error_string(a.get()) ? archive_error_string(a.get()) : "damaged archive");
        const char* raw = archive_entry_pathname(entry);
        std::string path = raw ? raw : "";
        if (unsafe_tar_path(path))
            return unsafe(path);
        // A hard link comes as a regular-file type with a link name: test it first.
        if (archive_entry_hardlink(entry) || archive_entry_filetype(entry) == AE_IFLNK)
            return unsafe(path + " (link)");
        auto target = destination / path;
        switch (archive_entry_filetype(entry)) {
        case AE_IFDIR:
            ZUVO_TRY(make_dirs(target));
            break;
        case AE_IFREG: {
            auto out = OutFile::create(target);
            ZUVO_TRY(out);
            for (;;) {
                la_ssize_t n = archive_read_data(a.get(), buffer.data(), buffer.size());
                if (n < 0) {
                    if (n == ARCHIVE_RETRY)
                        continue;
                    return io(archive_error_string(a.get()) ? archive_error_string(a.get()) : "damaged archive");
                }
                if (n == 0)
                    break;
                ZUVO_TRY(out->write(buffer.data(), static_cast<std::size_t>(n)));
            }
            ZUVO_TRY(out->close());
            written.push_back(target);
            break;
        }
        default:
            break; // devices, FIFOs and the rest are skipped
        }
    }
    return written;
}

// The entry's Unix mode marks a symbolic link.
bool zip_symlink(zip_t* z, zip_uint64_t index)
{
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(z, index, 0, &system, &attributes) != 0)
        return false;
    return system == ZIP_OPSYS_UNIX && ((attributes >> 16) & S_IFMT) == S_IFLNK;
}

Result<std::vector<fs::path>> unpack_zip(const fs::path& archive_path, const fs::path& destination)
{
    int err = 0;
    std::unique_ptr<zip_t, ZipDeleter> z(zip_open(archive_path.c_str(), ZIP_RDONLY, &err));
    if (!z) {
        zip_error_t error;
        zip_error_init_with_code(&error, err);
        std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        return io(text);
    }
    std::vector<fs::path> written;
    std::vector<char> buffer(k_piece);
    zip_int64_t count = zip_get_num_entries(z.get(), 0);
    for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
        std::unique_ptr<zip_file_t, ZipFileDeleter> file(zip_fopen_index(z.get(), i, 0));
        if (!file)
            return io(zip_strerror(z.get()));
        // libzip reads a name as UTF-8 when it is valid UTF-8, else as code page 437.
        const char* stored = zip_get_name(z.get(), i, 0);
        std::string name = stored ? stored : "";
        auto relative = enclosed_name(name);
        if (!relative)
            return unsafe(name);
        if (zip_symlink(z.get(), i))
            return unsafe(name + " (link)");
        auto target = destination / *relative;
        if (ends_with(name, "/")) {
            ZUVO_TRY(make_dirs(target));
            continue;
        }
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(z.get(), i, 0, &st) != 0)
            return io(zip_strerror(z.get()));
        auto out = OutFile::create(target);
        ZUVO_TRY(out);
        // libzip checks the CRC-32 but not the declared size, so the bytes are counted here.
        zip_uint64_t copied = 0;
        for (;;) {
            zip_int64_t n = zip_fread(file.get(), buffer.data(), buffer.size());
            if (n < 0)
                return io(zip_file_strerror(file.get()));
            if (n == 0)
                break;
            copied += static_cast<zip_uint64_t>(n);
            if ((st.valid & ZIP_STAT_SIZE) && copied > st.size)
                return io(zuvo::format("{}: more data than its declared size ({} bytes)", name, st.size));
            ZUVO_TRY(out->write(buffer.data(), static_cast<std::size_t>(n)));
        }
        if ((st.valid & ZIP_STAT_SIZE) && copied < st.size)
            return io(zuvo::format("{}: {} of its declared {} bytes", name, copied, st.size));
        ZUVO_TRY(out->close());
        written.push_back(target);
    }
    return written;
}

} // namespace

Error unpack_error(UnpackErrorKind kind, const std::string& detail)
{
    switch (kind) {
    case UnpackErrorKind::UnsafePath:
        return Error(zuvo::format("The archive contains an unsafe path ({}); it was not extracted.", detail), static_cast<int>(kind));
    case UnpackErrorKind::Unsupported:
        return Error(zuvo::format("Unsupported archive: {}", detail), static_cast<int>(kind));
    case UnpackErrorKind::Io:
        break;
    }
    return Error(zuvo::format("Could not extract the archive: {}", detail), static_cast<int>(kind));
}

std::optional<fs::path> enclosed_name(std::string_view name)
{
    if (name.find('\0') != std::string_view::npos)
        return std::nullopt;
    std::vector<std::string_view> kept;
    bool leading = true;
    std::size_t start = 0;
    for (;;) {
        auto end = name.find('/', start);
        auto part = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        bool drive = part.size() == 2 && part[1] == ':' && ((part[0] | 0x20) >= 'a' && (part[0] | 0x20) <= 'z');
        if (leading && drive) {
            // a drive designator is dropped
        } else if (part.empty() || part == ".") {
            // the root, "." and empty parts are dropped
        } else if (part == "..") {
            if (kept.empty())
                return std::nullopt;
            kept.pop_back();
        } else if (part.find('\\') != std::string_view::npos) {
            return std::nullopt;
        } else {
            kept.push_back(part);
        }
        if (!part.empty() && !drive)
            leading = false;
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    if (kept.empty())
        return std::nullopt;
    fs::path out;
    for (auto part : kept)
        out /= fs::path(std::string(part));
    return out;
}

Result<std::vector<fs::path>> unpack_archive(const fs::path& archive_path, const fs::path& destination)
{
    ZUVO_TRY(make_dirs(destination));
    std::string name = archive_path.filename().string();
    if (name.empty() || !unicode::is_valid_utf8(name))
        return unpack_error(UnpackErrorKind::Unsupported, " (only .tar.bz2 and .zip)");
    auto lower = ascii_lower(name);
    bool tar = ends_with(lower, ".tar.bz2") || ends_with(lower, ".tbz2");
    if (!tar && !ends_with(lower, ".zip"))
        return unpack_error(UnpackErrorKind::Unsupported, lower + " (only .tar.bz2 and .zip)");
    // Opened once read-only here so a missing or unreadable archive is the system's own text.
    if (auto probe = open_fd(archive_path, O_RDONLY); !probe.ok())
        return io(os_error_text(probe.error().code));
    return tar ? unpack_tar(archive_path, destination) : unpack_zip(archive_path, destination);
}

} // namespace zuvo::models
