// Word files on disk.
#include "vocabulary/word_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/file_io.h"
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
    // A file swapped for a FIFO after the check cannot hang the read, and the size may have changed
    // since (or never been told, as in /proc): the read stops one byte past the limit at most.
    auto read = read_regular_file(path, k_max_word_file);
    if (!read.ok())
        return Error(read.error().code == EFBIG ? k_too_big : read.error().code == EINVAL ? k_not_a_file : k_unreadable);
    std::string bytes = std::move(read).value();
    if (bytes.find('\0') != std::string::npos)
        return Error(k_not_text);
    return unicode::make_valid(bytes);
}

Result<void> write_word_file(const std::filesystem::path& path, std::string_view text)
{
    if (has_nul(path))
        return Error(k_unsaved);
    // Non-blocking only while opening: a FIFO with no reader is refused instead of holding the task forever.
    auto fd = open_fd(path, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK, 0644);
    if (!fd.ok())
        return Error(k_unsaved);
    int flags = ::fcntl(fd->get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd->get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return Error(k_unsaved);
    if (!write_all(fd->get(), text).ok() || !fd->close().ok())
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
