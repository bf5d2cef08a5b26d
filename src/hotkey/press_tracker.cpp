// The transition table of the Y long press.
#include "hotkey/press_tracker.h"

#include <algorithm>

namespace zuvo::hotkey {

using Kind = ReplayAction::Kind;

std::uint32_t clamp_hold_time(std::uint32_t t) { return std::clamp(t, k_min_hold_ms, k_max_hold_ms); }

// Drops a press under way without replaying it, and brings the configured time into the allowed
// range.
void PressTracker::reset(std::uint32_t configured_threshold_ms)
{
    m_state = {};
    m_threshold_ms = clamp_hold_time(configured_threshold_ms);
}

bool PressTracker::held_long_enough(std::uint64_t now_ms) const
{
    // A stamp older than the press counts as no time held; the unsigned subtraction would
    // otherwise wrap to a huge value and fire at once.
    std::uint64_t elapsed = now_ms > m_state.since_ms ? now_ms - m_state.since_ms : 0;
    return elapsed >= m_threshold_ms;
}

Decision PressTracker::on_key(const KeyEvent& ev, bool chat_focused)
{
    Decision d;
    // Focus only stops a new press from starting. One already pending was swallowed and must still
    // be resolved below.
    if (chat_focused && m_state.kind == PressKind::Idle)
        return d;
    // Another key's release never changes the press.
    if (!ev.is_y && !ev.down)
        return d;

    switch (m_state.kind) {
    case PressKind::Idle:
        if (ev.is_y && ev.down) {
            m_key_code = ev.key_code;
            if (!ev.blocking_modifier) {
                m_state = {PressKind::Pending, ev.now_ms};
                m_key_flags = ev.flags;
                d.verdict = Verdict::Swallow;
            }
        }
        return d;
    case PressKind::Pending:
        d.verdict = Verdict::Swallow;
        if (ev.is_y && ev.down) {
            // A key repeat can fire before the timer does: pressed at 1000 with a threshold of
            // 250, a repeat at 1250 is enough.
            if (held_long_enough(ev.now_ms)) {
                m_state = {PressKind::Fired};
                d.actions.push_back({Kind::Fire});
            }
        } else if (!ev.is_y) {
            m_state = {PressKind::Interrupted};
            // Y goes first, then the other key, to keep the order in which they were typed.
            d.actions.push_back({Kind::TapKey, m_key_code, m_key_flags});
            d.actions.push_back({Kind::PressKey, ev.key_code, ev.flags});
        } else {
            // Must be read before the state is replaced, which clears the start time it depends
            // on.
            bool long_press = held_long_enough(ev.now_ms);
            m_state = {PressKind::Idle};
            if (long_press)
                d.actions.push_back({Kind::Fire});
            else
                d.actions.push_back({Kind::TapKey, m_key_code, m_key_flags});
        }
        return d;
    case PressKind::Fired:
        if (ev.is_y) {
            d.verdict = Verdict::Swallow;
            if (!ev.down)
                m_state = {PressKind::Idle};
        }
        return d;
    case PressKind::Interrupted:
        // Y was already replayed as a tap, so its real release is swallowed.
        if (ev.is_y && !ev.down) {
            m_state = {PressKind::Idle};
            d.verdict = Verdict::Swallow;
        }
        return d;
    }
    return d;
}

bool PressTracker::tick(std::uint64_t now_ms)
{
    // If on_key() has resolved the press first, the timer gets false and no second summon follows.
    if (m_state.kind != PressKind::Pending || !held_long_enough(now_ms))
        return false;
    m_state = {PressKind::Fired};
    return true;
}

} // namespace zuvo::hotkey
