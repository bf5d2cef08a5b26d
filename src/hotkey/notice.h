// Notice and NoticeState: the one pending summon notice that the chat page collects with get_notice.
// Safe from any thread.
#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace zuvo::hotkey {

inline constexpr const char* k_fix_permissions = "fix-permissions";

struct Notice {
    std::string message;
    std::optional<std::string> action; // "fix-permissions" or none
    bool operator==(const Notice&) const = default;
};

class NoticeState {
public:
    void set(Notice notice)
    {
        std::lock_guard lock(m_mutex);
        m_notice = std::move(notice);
    }
    // Removes the notice; whether there was one.
    bool clear()
    {
        std::lock_guard lock(m_mutex);
        bool had = m_notice.has_value();
        m_notice.reset();
        return had;
    }
    std::optional<Notice> get() const
    {
        std::lock_guard lock(m_mutex);
        return m_notice;
    }

private:
    mutable std::mutex m_mutex;
    std::optional<Notice> m_notice;
};

} // namespace zuvo::hotkey
