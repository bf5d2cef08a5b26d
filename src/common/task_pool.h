// Executor and TaskPool: where asynchronous commands and their blocking work run. Safe from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zuvo {

class Executor {
public:
    virtual ~Executor() = default;
    virtual void spawn(std::function<void()> task) = 0;
};

// A fixed set of worker threads over one queue. The destructor runs what is queued, then joins.
class TaskPool final : public Executor {
public:
    explicit TaskPool(std::size_t threads = 8);
    ~TaskPool() override;
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    void spawn(std::function<void()> task) override;

private:
    void work();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_queue;
    bool m_stopping = false;
    std::size_t m_idle = 0;
    std::size_t m_max_threads;
    std::vector<std::jthread> m_threads;
};

// Runs each task at once on the caller's thread (tests).
class InlineExecutor final : public Executor {
public:
    void spawn(std::function<void()> task) override { task(); }
};

} // namespace zuvo
