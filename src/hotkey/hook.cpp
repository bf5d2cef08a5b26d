// The Hold-Y detector's start, its shared state and the timer thread.
#include "hotkey/hook.h"

#include <condition_variable>
#include <ctime>

#include "common/log.h"
#include "common/thread.h"

namespace zuvo::hotkey {

namespace {

std::uint64_t monotonic_ns()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts); // does not advance while the computer sleeps
    return std::uint64_t(ts.tv_sec) * 1'000'000'000 + std::uint64_t(ts.tv_nsec);
}

// The start report: the starter waits on it for a while; a hook thread that answers later learns
// that nobody listens any more.
struct ReportSlot {
    std::mutex mutex;
    std::condition_variable cv;
    bool reported = false;
    bool closed = false; // the hook thread ended without a report
    bool abandoned = false;
    std::optional<HookStartError> error;
    std::shared_ptr<TapControl> tap;
};

void run_hook_timer(std::shared_ptr<HookShared> shared, SummonCallback callback)
{
    for (;;) {
        if (!shared->wait_for_summon())
            continue;
        log::info("app_lib::hotkey::hook", "summon fired (long press)");
        try {
            callback();
        } catch (const std::exception& e) {
            log::error("app_lib::hotkey::hook", "summon callback failed: {}", e.what());
        }
    }
}

} // namespace

std::uint64_t hook_clock_ms()
{
    // Whole milliseconds of the time since the origin (not the difference of two rounded readings).
    static const std::uint64_t origin = monotonic_ns();
    std::uint64_t now = monotonic_ns();
    return now > origin ? (now - origin) / 1'000'000 : 0;
}

void HookShared::set_hold_time(std::uint32_t t)
{
    m_configured_threshold_ms.store(t);
    std::lock_guard lock(m_press_mutex);
    m_press.set_threshold(t);
    m_press_changed.notify_all();
}

void HookShared::enable()
{
    m_grabs_released.store(false);
    m_enabled.store(true);
    wake_timer();
    tell_tap();
}

void HookShared::release_grabs()
{
    m_grabs_released.store(true);
    tell_tap();
}

void HookShared::reset_press()
{
    std::lock_guard lock(m_press_mutex);
    m_press.reset(m_configured_threshold_ms.load());
    m_press_changed.notify_all();
}

void HookShared::wake_timer()
{
    // Taking the lock after the flag's store means the timer either saw the new value or waits already.
    { std::lock_guard lock(m_press_mutex); }
    m_press_changed.notify_all();
}

void HookShared::disable_hook()
{
    if (m_enabled.exchange(false))
        reset_press();
    tell_tap();
}

bool HookShared::swap_paused(bool paused)
{
    bool old = m_paused.exchange(paused);
    if (paused && !old)
        reset_press();
    wake_timer();
    tell_tap();
    return old;
}

Decision HookShared::on_key(const KeyEvent& ev)
{
    if (!active())
        return {};
    std::lock_guard lock(m_press_mutex);
    auto decision = m_press.on_key(ev, m_chat_focused.load());
    m_press_changed.notify_all();
    return decision;
}

bool HookShared::wait_for_summon()
{
    std::unique_lock lock(m_press_mutex);
    for (;;) {
        PressState press = m_press.state();
        if (!active() || press.kind != PressKind::Pending) {
            m_press_changed.wait(lock);
            continue;
        }
        std::uint64_t now = hook_clock_ms();
        std::uint64_t due = press.since_ms + m_press.threshold_ms();
        if (now >= due)
            return m_press.tick(now);
        m_press_changed.wait_for(lock, std::chrono::milliseconds(due - now));
    }
}

PressState HookShared::press_state() const
{
    std::lock_guard lock(m_press_mutex);
    return m_press.state();
}

std::uint64_t HookShared::threshold_ms() const
{
    std::lock_guard lock(m_press_mutex);
    return m_press.threshold_ms();
}

std::uint32_t HookShared::tracked_key_code() const
{
    std::lock_guard lock(m_press_mutex);
    return m_press.key_code();
}

void HookShared::attach_tap(std::shared_ptr<TapControl> tap)
{
    std::lock_guard lock(m_tap_mutex);
    m_tap = std::move(tap);
}

std::shared_ptr<TapControl> HookShared::tap() const
{
    std::lock_guard lock(m_tap_mutex);
    return m_tap;
}

void HookShared::tell_tap()
{
    if (auto tap = this->tap())
        tap->follow_flags();
}

HookState::HookState(TapRunner runner, std::chrono::milliseconds report_timeout)
    : m_runner(std::move(runner))
    , m_report_timeout(report_timeout)
{
}

HookState::HookState(TapRunner runner, TapCheck check)
    : HookState(std::move(runner))
{
    m_check = std::move(check);
}

bool HookState::started() const
{
    std::lock_guard lock(m_started_mutex);
    return m_started;
}

std::optional<HookStartError> HookState::start_problem() const
{
    // The running tap holds the Y keys itself: a trial grab would only find it in the way.
    if ((started() && m_shared->enabled()) || !m_check)
        return std::nullopt;
    return m_check();
}

std::optional<HookStartError> start_hook(HookState& state, SummonCallback callback)
{
    std::lock_guard started_lock(state.m_started_mutex);
    if (state.m_started) {
        // The threads run already; the grabs may have been given up meanwhile, so take them now.
        auto tap = state.m_shared->tap();
        return tap ? tap->grab_now() : std::nullopt;
    }

    auto slot = std::make_shared<ReportSlot>();
    TapReport report = [slot](std::optional<HookStartError> error, std::shared_ptr<TapControl> tap) {
        std::lock_guard lock(slot->mutex);
        if (slot->abandoned)
            return false;
        slot->reported = true;
        slot->error = std::move(error);
        slot->tap = std::move(tap);
        slot->cv.notify_all();
        return true;
    };
    try {
        // Detached: a hook that never reports back is abandoned at the deadline, and the tap ends with the process.
        start_named("zuvo-key-hook", [runner = state.m_runner, shared = state.m_shared, callback, report, slot](std::stop_token) {
            // A thread that ends without a report answers the starter at once, not at its deadline.
            struct Close {
                std::shared_ptr<ReportSlot> slot;
                ~Close()
                {
                    std::lock_guard lock(slot->mutex);
                    slot->closed = true;
                    slot->cv.notify_all();
                }
            } close {slot};
            runner(shared, callback, report);
        }, {"app_lib::hotkey::platform", "keyboard hook"}).detach();
    } catch (const std::system_error& e) {
        return HookStartError {HookStartError::Kind::Failed, zuvo::format("could not start the hook thread: {}", e.what())};
    }

    std::unique_lock lock(slot->mutex);
    (void)slot->cv.wait_until(lock, std::chrono::steady_clock::now() + state.m_report_timeout,
                              [&] { return slot->reported || slot->closed; });
    if (!slot->reported) {
        slot->abandoned = true;
        return HookStartError {HookStartError::Kind::Failed, "the keyboard hook did not report back"};
    }
    if (slot->error)
        return slot->error;
    state.m_shared->attach_tap(slot->tap);
    lock.unlock();

    try {
        // Detached: the timer waits for presses for the life of the process, like the tap it serves.
        start_named("zuvo-hook-timer", [shared = state.m_shared, callback = std::move(callback)](std::stop_token) {
            run_hook_timer(shared, callback);
        }, {"app_lib::hotkey::hook", "hook timer"}).detach();
    } catch (const std::system_error& e) {
        log::error("app_lib::hotkey::hook", "could not start the hook timer: {}", e.what());
    }
    state.m_started = true;
    return std::nullopt;
}

} // namespace zuvo::hotkey
