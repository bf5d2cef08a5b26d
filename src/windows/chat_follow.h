// ChatFollowState: where the chat sits relative to the mascot, and when the program last moved it.
// Thread affinity: any thread; the two values have their own mutexes and are never held together.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace zuvo::windows {

struct Offset {
    std::int32_t dx = 0;
    std::int32_t dy = 0;
    bool operator==(const Offset&) const = default;
};

class ChatFollowState {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    void mark_programmatic_move(TimePoint now)
    {
        std::lock_guard lock(m_move_mutex);
        m_last_programmatic_move = now;
    }

    // A move within 300 ms of the program's own (or stamped later than now) is the program's echo.
    bool is_programmatic(TimePoint now) const
    {
        std::lock_guard lock(m_move_mutex);
        if (!m_last_programmatic_move)
            return false;
        return now < *m_last_programmatic_move || now - *m_last_programmatic_move < std::chrono::milliseconds(300);
    }

    Offset chat_offset() const
    {
        std::lock_guard lock(m_offset_mutex);
        return m_chat_offset;
    }

    void set_chat_offset(Offset offset)
    {
        std::lock_guard lock(m_offset_mutex);
        m_chat_offset = offset;
    }

private:
    mutable std::mutex m_move_mutex;
    std::optional<TimePoint> m_last_programmatic_move;
    mutable std::mutex m_offset_mutex;
    Offset m_chat_offset;
};

} // namespace zuvo::windows
