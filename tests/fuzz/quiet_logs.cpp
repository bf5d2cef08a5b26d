// Linked into every fuzz target: log lines would drown libFuzzer's own, so the targets log nothing.
#include "common/log.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    zuvo::log::set_stdout_enabled(false);
    return 0;
}
