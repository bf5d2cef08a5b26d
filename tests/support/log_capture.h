// Test helper: records every log line written while it lives.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zuvo::test {

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const;
    // Lines that contain `text`.
    std::vector<std::string> matching(std::string_view text) const;
    bool has(std::string_view text) const { return !matching(text).empty(); }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

} // namespace zuvo::test
