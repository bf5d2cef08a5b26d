// The program files' watch: a rename in progress is not taken for a removal, a half-written upgrade
// not for new files, and a failed hand-over not retried in a loop.
#include "listener/program_watch.h"

#include <iterator>

namespace zuvo::listener {

ProgramWatch::Action ProgramWatch::check(const ProgramFiles& now, TimePoint at)
{
    if (!now.program) {
        bool gone = m_missing;
        m_missing = true;
        m_changed.reset();
        return gone ? Action::End : Action::None;
    }
    m_missing = false;
    if (now == m_started) {
        m_changed.reset();
        return Action::None;
    }
    if (now != m_changed) {
        m_changed = now; // the upgrade may still be writing the other file
        return Action::None;
    }
    if (now == m_tried && (!m_retry_at || at < *m_retry_at))
        return Action::None;
    if (now != m_tried)
        m_retries = 0;
    m_tried = now;
    m_retry_at.reset();
    return Action::HandOver;
}

void ProgramWatch::handover_failed(bool slow, TimePoint at)
{
    if (slow && m_retries < std::size(k_handover_retries))
        m_retry_at = at + k_handover_retries[m_retries++];
    else
        m_retry_at.reset();
}

} // namespace zuvo::listener
