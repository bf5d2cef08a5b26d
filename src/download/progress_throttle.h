// Download progress for the pages: a download reports every read, the pages need a few a second.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "common/clock.h"

namespace zuvo::download {

inline constexpr auto k_progress_interval = std::chrono::milliseconds(100);

// At most one report per interval, always the first and the final one (received equal to a known
// total); a clock reading earlier than the last report admits nothing but the final one.
class ProgressThrottle {
public:
    explicit ProgressThrottle(const Clock& clock = Clock::real());
    bool admit(std::uint64_t received, std::optional<std::uint64_t> total);

private:
    const Clock& m_clock;
    std::chrono::steady_clock::time_point m_last;
};

} // namespace zuvo::download
