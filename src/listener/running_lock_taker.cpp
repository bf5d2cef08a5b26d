// Test helper: takes the running lock of a folder as a start does, says whether it holds it and keeps it
// until killed.
#include <unistd.h>

#include <cstdio>

#include "listener/running_lock.h"

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    const bool held = zuvo::listener::take_running_lock_in(argv[1]);
    std::printf("%s\n", held ? "held" : "not held");
    std::fflush(stdout);
    ::pause();
    return 0;
}
