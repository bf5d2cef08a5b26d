// Archive unpacking: tar over bzip2 through the shared tar loop, ZIP through libzip, one entry at a time.
#include "models/unpack_archive.h"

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
    if (auto made = create_private_folders(dir); !made.ok())
        return io(path_error_text("create", dir, made.error().code));
    return success();
}

// A file being written: created 0600, truncated.
class OutFile {
public:
    static Result<OutFile> create(const fs::path& path)
    {
        if (path.has_parent_path())
            ZUVO_TRY(make_dirs(path.parent_path()));
        auto fd = open_fd(path, O_WRONLY | O_CREAT | O_TRUNC, k_private_file_mode);
        if (!fd.ok())
            return io(path_error_text("create", path, fd.error().code));
        return OutFile(std::move(fd).value(), path);
    }

    Result<void> write(const char* data, std::size_t n) { return as_io(write_all(m_fd.get(), std::string_view(data, n))); }
    Result<void> close() { return as_io(m_fd.close()); }

private:
    OutFile(UniqueFd fd, fs::path path) : m_fd(std::move(fd)), m_path(std::move(path)) {}
    Result<void> as_io(const Result<void>& done) const
    {
        if (!done.ok())
            return io(path_error_text("write", m_path, done.error().code));
        return success();
    }
    UniqueFd m_fd;
    fs::path m_path;
};

} // namespace

namespace {

Result<std::vector<fs::path>> unpack_tar_bz2(const fs::path& archive_path, const fs::path& destination, const std::string& bzip2_decoder)
{
    TarRules rules;
    rules.compression = TarCompression::Bzip2;
    rules.piece = k_piece;
    rules.bzip2_decoder = bzip2_decoder;
    auto written = unpack_tar({archive_path, std::nullopt}, destination, rules);
    if (!written.ok())
        return unpack_error(written.error().code == k_tar_unsafe ? UnpackErrorKind::UnsafePath : UnpackErrorKind::Io, written.error_text());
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

Result<std::vector<fs::path>> unpack_archive(const fs::path& archive_path, const fs::path& destination, const std::string& bzip2_decoder)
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
        return io(path_error_text("open", archive_path, probe.error().code));
    return tar ? unpack_tar_bz2(archive_path, destination, bzip2_decoder) : unpack_zip(archive_path, destination);
}

} // namespace zuvo::models
