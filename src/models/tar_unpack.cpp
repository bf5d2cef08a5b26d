// The tar entry loop over libarchive, fed by libarchive's decoders or by a bzip2 decoder process of
// our own (its stdin the archive file, its stdout a pipe that libarchive reads as a plain tar).
#include "models/tar_unpack.h"

#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

#include "common/file_io.h"
#include "common/format.h"
#include "common/os_error.h"
#include "common/process.h"

namespace zuvo::models {

namespace fs = std::filesystem;

namespace {

// About 7.5 MiB of decoder memory per thread: four keep the whole unpacking well under 64 MiB.
constexpr unsigned k_decoder_threads = 4;
constexpr std::size_t k_block = 64 * 1024;

struct ArchiveDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};

Error unsafe(std::string path) { return Error(std::move(path), k_tar_unsafe); }
Error io(std::string text) { return Error(std::move(text), k_tar_io); }
// A failed file operation, naming its file.
Error file_io(std::string_view what, const fs::path& path, int err) { return io(path_error_text(what, path, err)); }

std::string reader_error(archive* a)
{
    const char* text = archive_error_string(a);
    return text ? text : "damaged archive";
}

// The parts of a path, without empty and "." parts.
std::vector<std::string> parts_of(std::string_view path)
{
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at <= path.size()) {
        auto end = path.find('/', at);
        if (end == std::string_view::npos)
            end = path.size();
        auto part = path.substr(at, end - at);
        if (!part.empty() && part != ".")
            out.emplace_back(part);
        at = end + 1;
    }
    return out;
}

// Walks (and makes, with `mode` before the umask) the folders `parts[0..count)` below `root`, the
// folder `destination`, never through a link.
Result<UniqueFd> open_folders(int root, const fs::path& destination, const std::vector<std::string>& parts, std::size_t count,
                              mode_t mode, const std::string& path)
{
    UniqueFd dir(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (dir.get() < 0)
        return file_io("open", destination, errno);
    fs::path at = destination;
    for (std::size_t i = 0; i < count; ++i) {
        const char* name = parts[i].c_str();
        at /= parts[i];
        if (::mkdirat(dir.get(), name, mode) != 0 && errno != EEXIST)
            return file_io("create", at, errno);
        struct stat st {};
        if (::fstatat(dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            return file_io("examine", at, errno);
        if (S_ISLNK(st.st_mode))
            return unsafe(path);
        UniqueFd next(::openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0)
            return errno == ELOOP ? unsafe(path) : file_io("open", at, errno);
        dir = std::move(next);
    }
    return dir;
}

Result<void> copy_data(archive* a, int out, const fs::path& file, std::vector<char>& buffer)
{
    for (;;) {
        // No retry: the data reader answers ARCHIVE_RETRY again for the same entry (sparse blocks out
        // of order), so a retry would never end.
        la_ssize_t n = archive_read_data(a, buffer.data(), buffer.size());
        if (n < 0)
            return io(reader_error(a));
        if (n == 0)
            return success();
        if (auto written = write_all(out, std::string_view(buffer.data(), static_cast<std::size_t>(n))); !written.ok())
            return file_io("write", file, written.error().code);
    }
}

Result<void> make_link(int dir, const std::string& name, const char* target, const fs::path& link)
{
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(st.st_mode))
            return file_io("replace", link, EEXIST);
        if (::unlinkat(dir, name.c_str(), 0) != 0)
            return file_io("replace", link, errno);
    }
    if (::symlinkat(target, dir, name.c_str()) != 0)
        return file_io("create", link, errno);
    return success();
}

bool bzip2_magic(int fd)
{
    char head[4] = {};
    return ::pread(fd, head, sizeof head, 0) == 4 && head[0] == 'B' && head[1] == 'Z' && head[2] == 'h' && head[3] >= '1' && head[3] <= '9';
}

const char* compression_name(TarCompression c) { return c == TarCompression::Bzip2 ? "bzip2" : "zstd"; }

// The open stream: libarchive over the file, the buffer, or the decoder's output.
struct Stream {
    std::unique_ptr<archive, ArchiveDeleter> reader {archive_read_new()};
    UniqueFd file;
    std::optional<process::Child> decoder;
    std::string decoder_program;

    // Ends the decoder after the last entry (no failure) or a failure. Its output is read to the end
    // first on success, so that a fault it finds there is not missed; a decoder still writing after a
    // failure ends at its next write. When it failed itself, that is the clearer text for a failure of
    // the reader, which only saw its output stop.
    Result<void> finish(std::optional<Error> failure = std::nullopt, bool reader_failed = false)
    {
        auto failed = [&]() -> Result<void> { return failure ? Result<void>(*failure) : success(); };
        if (!decoder)
            return failed();
        if (!failure) {
            std::vector<char> rest(k_block);
            while (::read(decoder->stdout_fd(), rest.data(), rest.size()) > 0) {
            }
        }
        decoder->close_stdout();
        auto ended = decoder->wait();
        if (!ended.ok())
            return failure ? failed() : io(ended.error_text());
        // Ended by the pipe we closed after a failure of ours: not the decoder's fault.
        bool decoder_failed = failure ? ended->exit_code > 0 || (ended->signal != 0 && ended->signal != SIGPIPE) : !ended->success();
        if (decoder_failed && (!failure || reader_failed))
            return io(process::failed_text(decoder_program, *ended, ended->stderr_text));
        return failed();
    }
};

Result<void> open_stream(Stream& s, const TarSource& source, const TarRules& rules)
{
    archive* a = s.reader.get();
    archive_read_support_format_tar(a);
    const bool bzip2 = rules.compression == TarCompression::Bzip2;
    auto builtin = [&] {
        if (bzip2)
            archive_read_support_filter_bzip2(a);
        else
            archive_read_support_filter_zstd(a);
    };
    int rc = ARCHIVE_OK;
    if (source.bytes) {
        builtin();
        rc = archive_read_open_memory(a, source.bytes->data(), source.bytes->size());
    } else {
        auto fd = open_fd(source.file, O_RDONLY);
        if (!fd.ok())
            return file_io("open", source.file, fd.error().code);
        s.file = std::move(fd).value();
        if (bzip2 && !rules.bzip2_decoder.empty()) {
            if (!bzip2_magic(s.file.get()))
                return io("the download is not a bzip2-compressed archive");
            process::Command command(rules.bzip2_decoder,
                                     {"-d", "-n", std::to_string(std::clamp(std::thread::hardware_concurrency(), 1u, k_decoder_threads))});
            // lbzip2 takes extra options from these.
            command.env_unset = {"LBZIP2", "BZIP2", "BZIP"};
            auto child = process::Child::spawn_filter(command, s.file.get());
            if (child.ok()) {
                s.decoder = std::move(child).value();
                s.decoder_program = rules.bzip2_decoder;
                // The decoder's output is a plain tar: no filter of libarchive's own.
                if (archive_read_open_fd(a, s.decoder->stdout_fd(), k_block) != ARCHIVE_OK)
                    return s.finish(io(reader_error(a)), true);
                return success();
            }
            // Not installed, or it cannot start for any other reason (not executable, say): the built-in
            // decoder does the same work on one core.
        }
        builtin();
        rc = archive_read_open_fd(a, s.file.get(), k_block);
    }
    if (rc != ARCHIVE_OK)
        return io(reader_error(a));
    // Without its filter libarchive passes any bytes through: an uncompressed tar would be read.
    const int wanted = bzip2 ? ARCHIVE_FILTER_BZIP2 : ARCHIVE_FILTER_ZSTD;
    if (archive_filter_code(a, 0) != wanted)
        return io(zuvo::format("the download is not a {}-compressed archive", compression_name(rules.compression)));
    return success();
}

// One entry by the rules: written, skipped, or the failure that ends the unpacking.
Result<void> unpack_entry(archive* a, archive_entry* entry, int root, const fs::path& destination, const TarRules& rules,
                          std::vector<char>& buffer, std::vector<fs::path>& written)
{
    const char* raw = archive_entry_pathname(entry);
    std::string path = raw ? raw : "";
    if (unsafe_tar_path(path))
        return unsafe(path);
    const std::string refused_link = rules.in_tree_links ? path : path + " (link)";
    // A hard link comes as a regular-file type with a link name: test it first.
    const auto type = archive_entry_filetype(entry);
    if (archive_entry_hardlink(entry) || (type == AE_IFLNK && !rules.in_tree_links))
        return unsafe(refused_link);
    auto parts = parts_of(path);
    if (parts.empty()) {
        if (type == AE_IFDIR)
            return success(); // "./" is the destination itself
        return rules.in_tree_links ? unsafe(path) : file_io("write", destination, EISDIR);
    }
    const fs::path target = (destination / path).lexically_normal();
    const mode_t perm = archive_entry_perm(entry);
    const mode_t folder_mode = rules.archive_modes ? 0755 : k_private_folder_mode;
    if (type == AE_IFDIR) {
        auto dir = open_folders(root, destination, parts, parts.size(), folder_mode, path);
        ZUVO_TRY(dir);
        // The owner keeps full access so the entries inside can be written.
        if (rules.archive_modes && ::fchmod(dir->get(), (perm & 0755) | 0700) != 0)
            return file_io("set the mode of", target, errno);
    } else if (type == AE_IFREG) {
        auto dir = open_folders(root, destination, parts, parts.size() - 1, folder_mode, path);
        ZUVO_TRY(dir);
        UniqueFd out(::openat(dir->get(), parts.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                              k_private_file_mode));
        if (out.get() < 0)
            return errno == ELOOP ? unsafe(path) : file_io("create", target, errno);
        ZUVO_TRY(copy_data(a, out.get(), target, buffer));
        if (rules.archive_modes && ::fchmod(out.get(), perm & 0755) != 0)
            return file_io("set the mode of", target, errno);
        if (auto closed = out.close(); !closed.ok())
            return file_io("write", target, closed.error().code);
        written.push_back(destination / path);
    } else if (type == AE_IFLNK) {
        const char* link_target = archive_entry_symlink(entry);
        if (!link_target || !link_stays_inside(path, link_target))
            return unsafe(path);
        auto dir = open_folders(root, destination, parts, parts.size() - 1, folder_mode, path);
        ZUVO_TRY(dir);
        ZUVO_TRY(make_link(dir->get(), parts.back(), link_target, target));
    }
    // Devices, FIFOs, sockets and the rest are skipped.
    return success();
}

} // namespace

bool unsafe_tar_path(std::string_view path)
{
    if (path.empty() || path.front() == '/')
        return true;
    auto parts = parts_of(path);
    return std::find(parts.begin(), parts.end(), "..") != parts.end();
}

bool link_stays_inside(std::string_view link_path, std::string_view target)
{
    if (target.empty() || target.front() == '/')
        return false;
    auto depth = parts_of(link_path).size();
    if (depth == 0)
        return false;
    std::size_t up = 0;
    bool named = false;
    for (const auto& part : parts_of(target)) {
        if (part != "..") {
            named = true;
            continue;
        }
        // ".." after a name could climb out through a link that name stands for.
        if (named)
            return false;
        ++up;
    }
    return up <= depth - 1;
}

Result<std::vector<fs::path>> unpack_tar(const TarSource& source, const fs::path& destination, const TarRules& rules)
{
    UniqueFd root(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (root.get() < 0)
        return file_io("open", destination, errno);
    Stream stream;
    ZUVO_TRY(open_stream(stream, source, rules));
    archive* a = stream.reader.get();
    std::vector<fs::path> written;
    std::vector<char> buffer(rules.piece);
    for (;;) {
        archive_entry* entry = nullptr;
        int rc = archive_read_next_header(a, &entry);
        if (rc == ARCHIVE_EOF)
            break;
        // A retry is a damaged header: its entry holds nothing of it, so the unpacking ends there.
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
            return stream.finish(io(reader_error(a)), true).error();
        if (auto done = unpack_entry(a, entry, root.get(), destination, rules, buffer, written); !done.ok())
            return stream.finish(done.error(), done.error().code == k_tar_io).error();
    }
    ZUVO_TRY(stream.finish());
    return written;
}

} // namespace zuvo::models
