/*
 * Passes or drops each progress report by the time since the last one that passed.
 */
#include "download/progress_throttle.h"

namespace zuvo::download {

// Set back a second, beyond the 100 ms interval, so the first report is due at once.
ProgressThrottle::ProgressThrottle(const Clock& clock) : m_clock(clock), m_last(clock.now() - std::chrono::seconds(1)) {}

bool ProgressThrottle::admit(std::uint64_t received, std::optional<std::uint64_t> total)
{
    auto now = m_clock.now();
    bool due = now >= m_last && now - m_last >= k_progress_interval;
    bool final = total && received == *total;
    if (!due && !final)
        return false;
    m_last = now;
    return true;
}

} // namespace zuvo::download
