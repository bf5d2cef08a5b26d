// Word files on disk.
#include "vocabulary/word_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/unicode.h"

namespace zuvo::vocabulary {

namespace {
const char* const k_unreadable = "The file could not be read.";
const char* const k_not_a_file = "That is not a file.";
const char* const k_too_big = "That file is too big for a word list (1 MB at most).";
const char* const k_not_text = "That does not look like a text file.";
const char* const k_unsaved = "The file could not be saved.";

// A 0 byte would end the path early at the system call and name another file.
bool has_nul(const std::filesystem::path& path) { return path.native().find('\0') != std::string::npos; }
} // namespace

Result<std::string> read_word_file(const std::filesystem::path& path)
{
    if (has_nul(path))
        return Error(k_unreadable);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return Error(k_unreadable);
    if (!S_ISREG(st.st_mode))
        return Error(k_not_a_file);
    if (static_cast<std::uintmax_t>(st.st_size) > k_max_word_file)
        return Error(k_too_big);
    // Non-blocking, so that a file swapped for a FIFO after the check cannot hang the read.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return Error(k_unreadable);
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        ::close(fd);
        return Error(k_not_a_file);
    }
    // The size may have changed since (or never been told, as in /proc): read one byte past the
    // limit at most, whatever the metadata said.
    std::string bytes;
    bytes.resize(k_max_word_file + 1);
    std::size_t got = 0;
    while (got < bytes.size()) {
        ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            return Error(k_unreadable);
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (got > k_max_word_file)
        return Error(k_too_big);
    bytes.resize(got);
    if (bytes.find('\0') != std::string::npos)
        return Error(k_not_text);
    return unicode::make_valid(bytes);
}

Result<void> write_word_file(const std::filesystem::path& path, std::string_view text)
{
    if (has_nul(path))
        return Error(k_unsaved);
    // Non-blocking only while opening: a FIFO with no reader is refused instead of holding the task forever.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0)
        return Error(k_unsaved);
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return Error(k_unsaved);
    }
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ::close(fd);
            return Error(k_unsaved);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0)
        return Error(k_unsaved);
    return success();
}

std::optional<std::string> next_word_line(std::string_view text, std::size_t& position)
{
    while (position < text.size()) {
        auto end = text.find('\n', position);
        auto line = text.substr(position, end == std::string_view::npos ? std::string_view::npos : end - position);
        position = end == std::string_view::npos ? text.size() : end + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        auto trimmed = unicode::trim(line);
        if (trimmed.empty() || trimmed[0] == '#')
            continue;
        return trimmed;
    }
    return std::nullopt;
}

} // namespace zuvo::vocabulary
