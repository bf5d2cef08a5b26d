// The argument scan and the launch summon flag.
#include "lib/start.h"

#include <atomic>
#include <cstring>

namespace zuvo::lib {

namespace {
std::atomic<bool> g_launch_summon {false};
} // namespace

StartMode scan_arguments(int argc, const char* const* argv)
{
    StartMode mode;
    for (int i = 1; i < argc; ++i) {
        if (!argv[i])
            continue;
        if (std::strcmp(argv[i], "--summon-listener") == 0)
            mode.summon_listener = true;
        else if (std::strcmp(argv[i], "--summon") == 0)
            mode.summon = true;
    }
    return mode;
}

void set_launch_summon() { g_launch_summon.store(true, std::memory_order_release); }

bool take_launch_summon() { return g_launch_summon.exchange(false, std::memory_order_acq_rel); }

} // namespace zuvo::lib
