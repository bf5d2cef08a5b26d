// Logging facade: formats lines and writes them to stdout and the file sinks.
#include "common/log.h"

#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <vector>

#include "common/file_io.h"

namespace zuvo::log {

namespace {

struct FileSink {
    std::filesystem::path path;
    std::uintmax_t max_bytes;
};

// The mutex guards the other members; the functions below take it before they touch them.
struct Sinks {
    std::mutex mutex;
    bool to_stdout = true;
    std::vector<FileSink> files;
    std::function<void(const std::string&)> capture;
};

Sinks& sinks()
{
    // Never destroyed: detached threads may still log while exit() runs the static destructors.
    static Sinks* s = new Sinks;
    return *s;
}

void append_to_file(const FileSink& sink, const std::string& line)
{
    // A file that does not exist yet sets `ec`, which skips the size check, and the open below
    // creates it. With a limit of 200, a file of 195 bytes and a line of 39 would make 234, so the
    // file is removed and the line starts a new one.
    std::error_code ec;
    auto size = std::filesystem::file_size(sink.path, ec);
    if (!ec && size + line.size() > sink.max_bytes)
        std::filesystem::remove(sink.path, ec);
    auto fd = open_fd(sink.path, O_WRONLY | O_CREAT | O_APPEND, k_private_file_mode);
    if (fd.ok())
        (void)write_all(fd->get(), line); // a log line that cannot be written is dropped
}

} // namespace

std::string_view level_word(Level level)
{
    switch (level) {
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
    }
    return "INFO";
}

std::string format_line(std::chrono::system_clock::time_point when, std::string_view target, Level level, std::string_view message)
{
    std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm {};
    // gmtime_r fills our own struct; plain gmtime shares one buffer between threads.
    gmtime_r(&t, &tm);
    char stamp[32];
    // The stamp takes 22 characters and its terminator for a four-digit year, which fits the 32
    // bytes.
    std::strftime(stamp, sizeof stamp, "[%Y-%m-%d][%H:%M:%S]", &tm);
    std::string line = stamp;
    line += '[';
    line += target;
    line += "][";
    line += level_word(level);
    line += "] ";
    line += message;
    return line;
}

void write(Level level, std::string_view target, std::string_view message)
{
    // Formatted before the lock is taken, so other threads wait only for the output itself.
    std::string line = format_line(std::chrono::system_clock::now(), target, level, message);
    auto& s = sinks();
    // Held across every output, so lines from different threads neither mix nor change order
    // between stdout and the files.
    std::lock_guard lock(s.mutex);
    // Runs under the lock, which is not recursive: a capture must not log or call the setters
    // here.
    if (s.capture)
        s.capture(line);
    std::string with_newline = line + '\n';
    if (s.to_stdout) {
        std::fwrite(with_newline.data(), 1, with_newline.size(), stdout);
        // Without the flush, lines would sit in the buffer when stdout is a pipe or a file.
        std::fflush(stdout);
    }
    for (auto& file : s.files)
        append_to_file(file, with_newline);
}

void set_stdout_enabled(bool enabled)
{
    auto& s = sinks();
    std::lock_guard lock(s.mutex);
    s.to_stdout = enabled;
}

void add_file_sink(const std::filesystem::path& path, std::uintmax_t max_bytes)
{
    auto& s = sinks();
    std::lock_guard lock(s.mutex);
    s.files.push_back({path, max_bytes});
}

void set_capture(std::function<void(const std::string&)> capture)
{
    auto& s = sinks();
    std::lock_guard lock(s.mutex);
    s.capture = std::move(capture);
}

} // namespace zuvo::log
