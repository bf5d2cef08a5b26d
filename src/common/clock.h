// Clock: the time source and sleeps of everything the system times, injectable in tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace zuvo {

class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::steady_clock::time_point now() const { return std::chrono::steady_clock::now(); }
    virtual std::chrono::system_clock::time_point wall_now() const { return std::chrono::system_clock::now(); }
    virtual void sleep_for(std::chrono::milliseconds d) const { std::this_thread::sleep_for(d); }
    // Waits on `cv` (with `lock` held) until `ready` answers true or `d` has passed; answers `ready()`.
    virtual bool wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::chrono::milliseconds d,
        const std::function<bool()>& ready) const
    {
        return cv.wait_for(lock, d, ready);
    }

    // The process-wide real clock.
    static Clock& real()
    {
        static Clock clock;
        return clock;
    }
};

} // namespace zuvo
