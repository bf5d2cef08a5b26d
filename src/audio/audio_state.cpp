// AudioState: subscriptions, the session's complete stop, and the recording's hand-out.
#include "audio/audio_state.h"

namespace zuvo::audio {

void Subscribers::add(std::shared_ptr<ChunkQueue> queue)
{
    std::lock_guard lock(m_mutex);
    m_queues.push_back(std::move(queue));
}

// The lock is held for the whole round, so a queue added meanwhile gets its first item from the
// next broadcast.
void Subscribers::broadcast(const QueueItem& item)
{
    std::lock_guard lock(m_mutex);
    for (auto& queue : m_queues)
        queue->push(item);
}

std::size_t Subscribers::size() const
{
    std::lock_guard lock(m_mutex);
    return m_queues.size();
}

// May be called again, as the destructor does: a joined thread is no longer joinable. It must not
// run on the session thread, which would then join itself.
void AudioSession::stop()
{
    if (source)
        source->stop();
    stop_flag->store(true);
    if (thread.joinable())
        thread.join();
}

bool AudioState::subscribe(std::shared_ptr<ChunkQueue> queue)
{
    std::lock_guard lock(session_mutex);
    if (!session)
        return false;
    session->subscribers->add(std::move(queue));
    return true;
}

std::vector<float> AudioState::take_recording()
{
    std::lock_guard lock(recording->mutex);
    std::vector<float> out;
    // The swap hands over the buffer without copying samples, so the lock is held only briefly.
    out.swap(recording->samples);
    return out;
}

std::size_t AudioState::recording_size() const
{
    std::lock_guard lock(recording->mutex);
    return recording->samples.size();
}

} // namespace zuvo::audio
