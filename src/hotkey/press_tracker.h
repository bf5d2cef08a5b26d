// PressTracker: the long-press state machine of the Y key, pure and clock-free (times are passed in).
// Thread affinity: none of its own; HookShared guards it with the press lock.
#pragma once

#include <cstdint>
#include <vector>

namespace zuvo::hotkey {

inline constexpr std::uint32_t k_min_hold_ms = 250;
inline constexpr std::uint32_t k_max_hold_ms = 900;
inline constexpr std::uint32_t k_default_hold_ms = 400;

std::uint32_t clamp_hold_time(std::uint32_t t);

enum class PressKind { Idle, Pending, Fired, Interrupted };

struct PressState {
    PressKind kind = PressKind::Idle;
    std::uint64_t since_ms = 0; // Pending only
    bool operator==(const PressState&) const = default;
};

// One key event as the tap classified it. `flags` are the modifier bits that were down with it.
struct KeyEvent {
    bool down = true;
    bool is_y = false;
    bool blocking_modifier = false; // Control, Alt or Super held
    std::uint32_t key_code = 0;
    std::uint32_t flags = 0;
    std::uint64_t now_ms = 0;
};

enum class Verdict { Pass, Swallow };

struct ReplayAction {
    enum class Kind { TapKey, PressKey, Fire };
    Kind kind = Kind::Fire;
    std::uint32_t key_code = 0;
    // TapKey: the modifiers of the swallowed press, so that a short Shift+Y still types "Y".
    std::uint32_t flags = 0;
    bool operator==(const ReplayAction&) const = default;
};

struct Decision {
    Verdict verdict = Verdict::Pass;
    std::vector<ReplayAction> actions; // at most two, carried out in order after the lock is released
};

class PressTracker {
public:
    PressState state() const { return m_state; }
    std::uint64_t threshold_ms() const { return m_threshold_ms; }
    std::uint32_t key_code() const { return m_key_code; }

    void set_threshold(std::uint32_t t) { m_threshold_ms = clamp_hold_time(t); }
    // Back to Idle with the given (unclamped) hold time; a swallowed press is never replayed.
    void reset(std::uint32_t configured_threshold_ms);

    // The transition table. With the chat window focused, a press from Idle passes untouched.
    Decision on_key(const KeyEvent&, bool chat_focused);

    // The timer's step: Pending past the hold time becomes Fired; true when the summon goes off.
    bool tick(std::uint64_t now_ms);

private:
    bool held_long_enough(std::uint64_t now_ms) const;

    PressState m_state;
    std::uint64_t m_threshold_ms = k_default_hold_ms;
    std::uint32_t m_key_code = 0;
    std::uint32_t m_key_flags = 0;
};

} // namespace zuvo::hotkey
