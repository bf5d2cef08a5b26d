// Test helper: polls a condition until it holds or a time limit passes.
#pragma once

#include <chrono>
#include <thread>

namespace zuvo::test {

// True as soon as `pred()` is; false when it still is not after `limit`.
template<typename Pred>
bool wait_until(Pred&& pred, std::chrono::milliseconds limit = std::chrono::seconds(5),
                std::chrono::milliseconds step = std::chrono::milliseconds(5))
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred())
            return true;
        std::this_thread::sleep_for(step);
    }
    return pred();
}

} // namespace zuvo::test
