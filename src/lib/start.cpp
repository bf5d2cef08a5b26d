// The argument scan and the launch summon flag.
#include "lib/start.h"

#include <cstring>
#include <mutex>
#include <utility>

namespace zuvo::lib {

namespace {
// The launch summon, and whether the mascot page has asked for it yet.
std::mutex g_mutex;
bool g_launch_summon = false;
bool g_asked = false;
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

void set_launch_summon()
{
    std::lock_guard lock(g_mutex);
    g_launch_summon = true;
}

bool take_launch_summon()
{
    std::lock_guard lock(g_mutex);
    g_asked = true;
    return std::exchange(g_launch_summon, false);
}

bool keep_summon_until_asked()
{
    std::lock_guard lock(g_mutex);
    if (g_asked)
        return false;
    g_launch_summon = true;
    return true;
}

} // namespace zuvo::lib
