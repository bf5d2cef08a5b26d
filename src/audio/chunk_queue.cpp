// ChunkQueue: drop-oldest audio, markers kept.
#include "audio/chunk_queue.h"

#include <algorithm>

#include "common/log.h"

namespace zuvo::audio {

// Hands items between threads in push order through one deque under a mutex. When audio reaches
// the limit, push gives up the oldest chunk instead of making the producer wait, while errors and
// end markers neither count nor get removed. Each push wakes one waiter, and both pop methods take
// from the front.
void ChunkQueue::push(QueueItem item)
{
    {
        std::lock_guard lock(m_mutex);
        if (item.is_audio() && !m_items.empty()) {
            auto held = static_cast<std::size_t>(std::count_if(m_items.begin(), m_items.end(), [](const QueueItem& i) { return i.is_audio(); }));
            // With a limit of 0 and only markers queued there is no chunk to give up: nothing is
            // removed and nothing counts as dropped.
            auto oldest = std::find_if(m_items.begin(), m_items.end(), [](const QueueItem& i) { return i.is_audio(); });
            if (held >= m_limit && oldest != m_items.end()) {
                m_items.erase(oldest);
                auto n = m_dropped.fetch_add(1) + 1;
                // Logs drops 1, 50, 100 and so on, so a stalled consumer does not flood the log.
                if (n == 1 || n % 50 == 0)
                    log::warn("app_lib::audio::queue", "audio backpressure: {} chunk(s) dropped so far", n);
            }
        }
        m_items.push_back(std::move(item));
    }
    m_ready.notify_one();
}

std::optional<QueueItem> ChunkQueue::pop_timeout()
{
    std::unique_lock lock(m_mutex);
    // There is no predicate, so a spurious wake-up can return empty before 50 ms have passed;
    // callers must treat empty as "not yet".
    if (m_items.empty())
        m_ready.wait_for(lock, pop_wait);
    if (m_items.empty())
        return std::nullopt;
    QueueItem item = std::move(m_items.front());
    m_items.pop_front();
    return item;
}

std::optional<QueueItem> ChunkQueue::try_pop()
{
    std::lock_guard lock(m_mutex);
    if (m_items.empty())
        return std::nullopt;
    QueueItem item = std::move(m_items.front());
    m_items.pop_front();
    return item;
}

std::size_t ChunkQueue::size() const
{
    std::lock_guard lock(m_mutex);
    return m_items.size();
}

} // namespace zuvo::audio
