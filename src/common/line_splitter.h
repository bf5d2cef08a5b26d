// LineSplitter: cuts a byte stream into lines at '\n', bounded so a stream without line ends stays small.
// One instance per stream; not shared between threads.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace zuvo {

class LineSplitter {
public:
    // Return false to stop: the rest of the bytes are not looked at.
    using LineFn = std::function<bool(std::string_view line)>;

    // A line longer than `max_line` bytes ends the stream: nothing of it or after it is handed on.
    explicit LineSplitter(std::size_t max_line) : m_max(max_line) {}

    // Hands every line completed by `bytes` to `fn`, in order, without its '\n'. False once `fn`
    // stopped or a line grew past the bound (then overlong() is true); later calls do nothing.
    bool feed(std::string_view bytes, const LineFn& fn);
    // At the end of the stream: hands what is left (a last line without '\n') to `fn`, if anything.
    bool finish(const LineFn& fn);

    bool overlong() const { return m_overlong; }
    std::size_t pending() const { return m_pending.size(); }

private:
    std::size_t m_max;
    std::string m_pending;
    bool m_stopped = false;
    bool m_overlong = false;
};

} // namespace zuvo
