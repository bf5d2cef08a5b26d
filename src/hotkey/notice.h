// Notice and NoticeState: the one pending summon notice that the chat page collects with get_notice.
// Safe from any thread.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "common/json.h"

namespace zuvo::desktop {
class App;
}

namespace zuvo::hotkey {

inline constexpr const char* k_fix_permissions = "fix-permissions";

struct Notice {
    std::string message;
    std::optional<std::string> action; // "fix-permissions" or none
    // The chord that summons in place of the chosen summon, as stored; none when nothing summons.
    std::optional<std::string> in_effect = std::nullopt;
    bool operator==(const Notice&) const = default;
};

// {"message": text, "action": text or null, "in_effect": chord text or null}
OrderedJson notice_to_json(const Notice&);

class NoticeState {
public:
    // Replaces any earlier notice.
    void set(Notice notice)
    {
        std::lock_guard lock(m_mutex);
        m_notice = std::move(notice);
    }
    // Takes the notice out; whether there was one.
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

// Withdraws the pending notice and tells the chat and mascot windows (app:notice null); nothing when
// none is pending.
void clear_notice(desktop::App&);

// Stores `notice` and, when asked, sends it to the chat and mascot windows as app:notice.
void post_notice(desktop::App&, Notice notice, bool announce);

} // namespace zuvo::hotkey
