// Test helper: a clock whose time moves only when the test moves it.
#pragma once

#include "common/clock.h"

namespace zuvo::test {

class StepClock final : public Clock {
public:
    std::chrono::steady_clock::time_point now() const override { return m_now; }
    void advance(std::chrono::milliseconds d) { m_now += d; }

private:
    std::chrono::steady_clock::time_point m_now {std::chrono::hours(1)};
};

} // namespace zuvo::test
