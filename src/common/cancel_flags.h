// CancelFlags: one shared cancel flag per running job, keyed by a text (a model id, a model tag).
// Safe from any thread; the map has a mutex of its own, never held while a job works.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zuvo {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

class CancelFlags {
public:
    // A running job's entry; dropping it removes the entry, however the job ends.
    class Job {
    public:
        Job(Job&& other) noexcept : m_owner(std::exchange(other.m_owner, nullptr)), m_key(std::move(other.m_key)), m_flag(std::move(other.m_flag)) {}
        Job& operator=(Job&&) = delete;
        ~Job()
        {
            if (m_owner)
                m_owner->end(m_key);
        }
        const CancelFlag& flag() const { return m_flag; }

    private:
        friend class CancelFlags;
        Job(CancelFlags* owner, std::string key, CancelFlag flag) : m_owner(owner), m_key(std::move(key)), m_flag(std::move(flag)) {}
        CancelFlags* m_owner;
        std::string m_key;
        CancelFlag m_flag;
    };

    // Enters `key` with a fresh flag (false); nothing when a job of that key is running.
    std::optional<Job> begin(std::string key)
    {
        std::lock_guard lock(m_mutex);
        auto flag = std::make_shared<std::atomic<bool>>(false);
        if (!m_flags.emplace(key, flag).second)
            return std::nullopt;
        return Job(this, std::move(key), std::move(flag));
    }

    // Sets the flag of the job running under `key`; false when there is none.
    bool cancel(std::string_view key)
    {
        std::lock_guard lock(m_mutex);
        auto it = m_flags.find(key);
        if (it == m_flags.end())
            return false;
        it->second->store(true);
        return true;
    }

    bool running(std::string_view key) const
    {
        std::lock_guard lock(m_mutex);
        return m_flags.find(key) != m_flags.end();
    }

private:
    void end(const std::string& key)
    {
        std::lock_guard lock(m_mutex);
        m_flags.erase(key);
    }

    mutable std::mutex m_mutex;
    std::map<std::string, CancelFlag, std::less<>> m_flags;
};

} // namespace zuvo
