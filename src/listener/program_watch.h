// What the summon listener does about its program files: hand over to new ones an upgrade renamed into
// their places, end when they are removed. Checked from the listener thread about once a second.
#pragma once

#include <chrono>
#include <optional>

#include "listener/listener_stop.h"

namespace zuvo::listener {

// The Zuvo program and its listener-only program, as files: an upgrade replaces both.
struct ProgramFiles {
    std::optional<FileId> program;
    std::optional<FileId> listener;
    bool operator==(const ProgramFiles&) const = default;
};

// How often, and how long after a hand-over the new program was too slow for, the same files are tried
// again: a machine busy with the rest of an upgrade may be slow for a while.
inline constexpr std::chrono::seconds k_handover_retries[] = {std::chrono::seconds(15), std::chrono::seconds(60),
                                                              std::chrono::seconds(180)};

class ProgramWatch {
public:
    enum class Action {
        None,
        HandOver, // new files that stayed the same for a check: their program is to take over
        End,      // the program file is gone, and still gone at the next check: the package was removed
    };
    using TimePoint = std::chrono::steady_clock::time_point;

    explicit ProgramWatch(ProgramFiles started) : m_started(started) {}

    Action check(const ProgramFiles& now, TimePoint at);
    // The hand-over that check() asked for did not happen. `slow`: the new program did not take the lock
    // in time (tried again later, a few times); otherwise it failed and its files are not tried again.
    void handover_failed(bool slow, TimePoint at);

private:
    ProgramFiles m_started;
    bool m_missing = false;                // the last check found no program file
    std::optional<ProgramFiles> m_changed; // new files seen at the last check
    std::optional<ProgramFiles> m_tried;   // the files of the last hand-over
    std::size_t m_retries = 0;             // of m_tried, after it was too slow
    std::optional<TimePoint> m_retry_at;   // when m_tried is tried again; none: given up
};

} // namespace zuvo::listener
