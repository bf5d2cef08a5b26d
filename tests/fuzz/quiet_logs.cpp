// Linked into every fuzz target: log lines would drown libFuzzer's own, so the targets log nothing.
// A target that needs more at start defines zuvo_fuzz_initialize.
#include "common/log.h"

extern "C" __attribute__((weak)) void zuvo_fuzz_initialize(int* argc, char*** argv);

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    zuvo::log::set_stdout_enabled(false);
    if (zuvo_fuzz_initialize)
        zuvo_fuzz_initialize(argc, argv);
    return 0;
}
