// The Hold-Y detector's shared state, its start and its 15 ms timer; the key tap itself is behind TapControl.
// Thread affinity: everything here is safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "hotkey/press_tracker.h"

namespace zuvo::hotkey {

// Milliseconds on the monotonic clock since the first call in this process.
std::uint64_t hook_clock_ms();

struct HookStartError {
    enum class Kind { Refused, Failed };
    Kind kind = Kind::Failed;
    std::string message; // the text form is the message alone
};

using SummonCallback = std::function<void()>;

// What the controllers ask of the running tap. Calls go to the tap thread.
class TapControl {
public:
    virtual ~TapControl() = default;
    // Take or release the grabs to follow `enabled` and `paused` (returns at once).
    virtual void follow_flags() = 0;
    // Take the grabs now, with the start's retries; the error when they cannot be had.
    virtual std::optional<HookStartError> grab_now() = 0;
    // Returns once every key event the server has sent so far is handled and re-posted (tests).
    virtual void settle() {}
};

class HookShared {
public:
    void set_hold_time(std::uint32_t t);
    void enable();
    void reset_press();
    void disable_hook();
    // Swaps `paused`; a change to paused resets the press. Answers the old value.
    bool swap_paused(bool paused);
    void set_chat_focused(bool focused) { m_chat_focused.store(focused); }
    // Lets the passive grabs of Y go while the detector stays on: the press under way is still
    // swallowed, later presses reach other programs. enable() takes the grabs back.
    void release_grabs();
    bool grabs_released() const { return m_grabs_released.load(); }

    bool enabled() const { return m_enabled.load(); }
    bool paused() const { return m_paused.load(); }
    bool chat_focused() const { return m_chat_focused.load(); }
    // The detector acts only while enabled and not paused.
    bool active() const { return enabled() && !paused(); }
    std::uint32_t configured_threshold_ms() const { return m_configured_threshold_ms.load(); }

    // The tap's classification step: the table under the press lock.
    Decision on_key(const KeyEvent&);
    // The timer thread's wait: sleeps until a press is pending while the detector is active, then
    // until its hold time has passed (woken early by every change), and ticks. True when the summon
    // goes off. Never polls: idle, it sleeps until a key event or a flag change wakes it.
    bool wait_for_summon();
    PressState press_state() const;
    std::uint64_t threshold_ms() const;
    std::uint32_t tracked_key_code() const;

    void attach_tap(std::shared_ptr<TapControl>);
    std::shared_ptr<TapControl> tap() const;

private:
    void tell_tap();
    // Wakes the timer after a flag change (the lock orders it with the timer's check).
    void wake_timer();

    mutable std::mutex m_press_mutex;
    std::condition_variable m_press_changed; // with m_press_mutex
    PressTracker m_press;
    std::atomic<std::uint32_t> m_configured_threshold_ms {k_default_hold_ms};
    std::atomic<bool> m_enabled {false};
    std::atomic<bool> m_paused {false};
    std::atomic<bool> m_chat_focused {false};
    std::atomic<bool> m_grabs_released {false};
    mutable std::mutex m_tap_mutex;
    std::shared_ptr<TapControl> m_tap;
};

// Called once on the new hook thread with the outcome of setting up the tap (an error, or none and the
// tap's control). It answers false when the starter has stopped waiting: the tap must then undo itself.
using TapReport = std::function<bool(std::optional<HookStartError>, std::shared_ptr<TapControl>)>;
// Sets up the tap on the calling (hook) thread, reports, and on success runs it for good.
using TapRunner = std::function<void(std::shared_ptr<HookShared>, SummonCallback, TapReport)>;

// The start's own test of the tap, run on a trial that undoes itself at once: the error a start would
// give now, or none.
using TapCheck = std::function<std::optional<HookStartError>()>;

class HookState {
public:
    explicit HookState(TapRunner runner, std::chrono::milliseconds report_timeout = std::chrono::seconds(3));
    HookState(TapRunner runner, TapCheck check);
    std::shared_ptr<HookShared> shared() const { return m_shared; }
    bool started() const;
    // Why Hold-Y could not start now: none when the threads run with the detector on, or without a check.
    std::optional<HookStartError> start_problem() const;

private:
    friend std::optional<HookStartError> start_hook(HookState&, SummonCallback);
    std::shared_ptr<HookShared> m_shared = std::make_shared<HookShared>();
    TapRunner m_runner;
    TapCheck m_check;
    std::chrono::milliseconds m_report_timeout;
    mutable std::mutex m_started_mutex;
    bool m_started = false;
};

// Starts the tap and timer threads once per process; later calls take the grabs again.
[[nodiscard]] std::optional<HookStartError> start_hook(HookState&, SummonCallback);

} // namespace zuvo::hotkey
