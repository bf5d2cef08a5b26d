// CancelFlags: one shared cancel flag per running job, keyed by a text (a model id, a model tag), and
// the job's end for callers that join it instead of starting their own.
// Safe from any thread; the map has a mutex of its own, never held while a job works.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "common/result.h"

namespace zuvo {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// How a running job ended, told once to every caller that joined it.
class JobEnd {
public:
    void finish(Result<void> outcome)
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_outcome)
                return;
            m_outcome = std::move(outcome);
        }
        m_ended.notify_all();
    }

    // Blocks until the job has ended; its outcome.
    Result<void> wait()
    {
        std::unique_lock lock(m_mutex);
        m_ended.wait(lock, [this] { return m_outcome.has_value(); });
        return *m_outcome;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_ended;
    std::optional<Result<void>> m_outcome;
};

class CancelFlags {
public:
    // A running job's entry; dropping it removes the entry, however the job ends.
    class Job {
    public:
        Job(Job&& other) noexcept
            : m_owner(std::exchange(other.m_owner, nullptr)), m_key(std::move(other.m_key)), m_flag(std::move(other.m_flag)),
              m_end(std::move(other.m_end))
        {
        }
        Job& operator=(Job&&) = delete;
        ~Job() { finish(Error("the job ended without an outcome")); }
        const CancelFlag& flag() const { return m_flag; }
        // What the callers that joined wait on.
        const std::shared_ptr<JobEnd>& end() const { return m_end; }

        // Removes the entry, then tells the callers that joined how the job ended. Only the first call counts.
        void finish(Result<void> outcome)
        {
            if (!m_owner)
                return;
            std::exchange(m_owner, nullptr)->end(m_key);
            m_end->finish(std::move(outcome));
        }

    private:
        friend class CancelFlags;
        Job(CancelFlags* owner, std::string key, CancelFlag flag, std::shared_ptr<JobEnd> end)
            : m_owner(owner), m_key(std::move(key)), m_flag(std::move(flag)), m_end(std::move(end))
        {
        }
        CancelFlags* m_owner;
        std::string m_key;
        CancelFlag m_flag;
        std::shared_ptr<JobEnd> m_end;
    };

    // Enters `key` with a fresh flag (false); nothing when a job of that key is running.
    std::optional<Job> begin(std::string key)
    {
        auto entered = begin_or_join(std::move(key));
        if (auto* job = std::get_if<Job>(&entered))
            return std::move(*job);
        return std::nullopt;
    }

    // Enters `key` as begin() does; when a job of that key is running, the end of that job instead.
    std::variant<Job, std::shared_ptr<JobEnd>> begin_or_join(std::string key)
    {
        std::lock_guard lock(m_mutex);
        if (auto it = m_jobs.find(key); it != m_jobs.end())
            return it->second.end;
        Entry entry {std::make_shared<std::atomic<bool>>(false), std::make_shared<JobEnd>()};
        m_jobs.emplace(key, entry);
        return Job(this, std::move(key), std::move(entry.flag), std::move(entry.end));
    }

    // Sets the flag of the job running under `key`; false when there is none.
    bool cancel(std::string_view key)
    {
        std::lock_guard lock(m_mutex);
        auto it = m_jobs.find(key);
        if (it == m_jobs.end())
            return false;
        it->second.flag->store(true);
        return true;
    }

    bool running(std::string_view key) const
    {
        std::lock_guard lock(m_mutex);
        return m_jobs.find(key) != m_jobs.end();
    }

private:
    struct Entry {
        CancelFlag flag;
        std::shared_ptr<JobEnd> end;
    };

    void end(const std::string& key)
    {
        std::lock_guard lock(m_mutex);
        m_jobs.erase(key);
    }

    mutable std::mutex m_mutex;
    std::map<std::string, Entry, std::less<>> m_jobs;
};

} // namespace zuvo
