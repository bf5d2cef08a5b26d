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

// Set once at start (release) when the start asked for a summon.
void set_launch_summon();
// Whether the start asked for a summon; clears the flag, so only the first call answers true.
bool take_launch_summon();

} // namespace zuvo::lib
