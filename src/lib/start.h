// What a start asks for: the command-line switches and the launch summon flag.
// Thread affinity: the flag is safe from any thread.
#pragma once

#include <string>
#include <vector>

namespace zuvo::lib {

struct StartMode {
    bool summon_listener = false; // "--summon-listener" (wins over "--summon")
    bool summon = false;          // "--summon"
};

// Compares every argument after the program name, whole and case-sensitively; others are ignored.
StartMode scan_arguments(int argc, const char* const* argv);

// Set once at start when the start asked for a summon.
void set_launch_summon();
// Whether a summon is waiting for the pages; clears it, so only the first call after it answers true.
// The mascot page asks once its listeners are up: from then on it takes summons as events.
bool take_launch_summon();
// A summon (a second start's) that the mascot page may not take yet: kept for take_launch_summon, true,
// while the page has not asked; false once it has, and the caller sends the summon itself.
bool keep_summon_until_asked();

} // namespace zuvo::lib
