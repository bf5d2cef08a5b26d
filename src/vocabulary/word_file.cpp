// Word files: the import's checked read, the line iterator and the export's write.
#include "vocabulary/word_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/unicode.h"

namespace zuvo::vocabulary {

namespace {

struct Fd {
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

bool has_nul(const std::filesystem::path& path) { return path.native().find('\0') != std::string::npos; }

} // namespace

Result<std::string> read_word_file(const std::filesystem::path& path)
{
    // A path with a 0 byte would name another file at the system call.
    if (has_nul(path))
        return Error(k_file_unreadable);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return Error(k_file_unreadable, errno);
    if (!S_ISREG(st.st_mode))
        return Error(k_not_a_file);
    if (static_cast<std::uintmax_t>(st.st_size) > k_max_word_file_bytes)
        return Error(k_file_too_big);

    // Non-blocking, so that a path swapped for a FIFO after the check cannot hang the open; the
    // descriptor is checked again before anything is read.
    Fd file {::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
    if (file.fd < 0)
        return Error(k_file_unreadable, errno);
    if (::fstat(file.fd, &st) != 0)
        return Error(k_file_unreadable, errno);
    if (!S_ISREG(st.st_mode))
        return Error(k_not_a_file);

    std::string bytes(k_max_word_file_bytes + 1, '\0');
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        ssize_t n = ::read(file.fd, bytes.data() + filled, bytes.size() - filled);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return Error(k_file_unreadable, errno);
        }
        if (n == 0)
            break;
        filled += static_cast<std::size_t>(n);
    }
    if (filled > k_max_word_file_bytes)
        return Error(k_file_too_big);
    bytes.resize(filled);
    if (bytes.find('\0') != std::string::npos)
        return Error(k_not_text);
    return unicode::make_valid(bytes);
}

Result<void> write_word_file(const std::filesystem::path& path, std::string_view text)
{
    if (has_nul(path))
        return Error(k_file_unsaved);
    // Non-blocking only for the open: a FIFO without a reader is refused instead of waiting forever.
    Fd file {::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644)};
    if (file.fd < 0)
        return Error(k_file_unsaved, errno);
    int flags = ::fcntl(file.fd, F_GETFL);
    if (flags < 0 || ::fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return Error(k_file_unsaved, errno);
    std::size_t written = 0;
    while (written < text.size()) {
        ssize_t n = ::write(file.fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return Error(k_file_unsaved, errno);
        }
        written += static_cast<std::size_t>(n);
    }
    int fd = file.fd;
    file.fd = -1;
    if (::close(fd) != 0)
        return Error(k_file_unsaved, errno);
    return success();
}

std::optional<std::string> next_word_line(std::string_view text, std::size_t& pos)
{
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        pos = end == std::string_view::npos ? text.size() : end + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        std::string word = unicode::trim(line);
        if (word.empty() || word.front() == '#')
            continue;
        return word;
    }
    return std::nullopt;
}

Words word_lines(std::string_view text)
{
    Words words;
    std::size_t pos = 0;
    while (auto word = next_word_line(text, pos))
        words.push_back(std::move(*word));
    return words;
}

std::string word_file_text(const Words& words)
{
    std::string text;
    for (const auto& word : words) {
        text += word;
        text += '\n';
    }
    return text;
}

} // namespace zuvo::vocabulary
