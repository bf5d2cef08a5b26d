// TaskPool: threads are added on demand up to a limit, so a blocked task never starves the others for long.
#include "common/task_pool.h"

#include <pthread.h>

#include "common/log.h"

namespace zuvo {

// Zero is raised to one: with a limit of 0, spawn would never start a thread and its queue would
// never drain.
TaskPool::TaskPool(std::size_t threads) : m_max_threads(threads == 0 ? 1 : threads) {}

TaskPool::~TaskPool()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    // Runs after the lock is released, because each worker needs m_mutex to leave its wait and
    // return.
    m_threads.clear(); // joins
}

void TaskPool::spawn(std::function<void()> task)
{
    std::lock_guard lock(m_mutex);
    m_queue.push_back(std::move(task));
    if (m_idle == 0 && m_threads.size() < m_max_threads) {
        // The new thread blocks on m_mutex until spawn returns, then finds the task already
        // queued.
        m_threads.emplace_back([this] { work(); });
        pthread_setname_np(m_threads.back().native_handle(), "zuvo-worker");
    } else {
        m_wake.notify_one();
    }
}

void TaskPool::work()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        ++m_idle;
        m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
        --m_idle;
        // The wait ends with an empty queue only when stopping, so queued tasks still run first.
        if (m_queue.empty())
            return;
        auto task = std::move(m_queue.front());
        m_queue.pop_front();
        // Unlocked while the task runs, so that other workers can take tasks and the task itself
        // may call spawn.
        lock.unlock();
        try {
            task();
        } catch (const std::exception& e) {
            log::error("app_lib", "task failed: {}", e.what());
        } catch (...) {
            log::error("app_lib", "task failed");
        }
        lock.lock();
    }
}

} // namespace zuvo
