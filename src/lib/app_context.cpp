// The compiled application context.
#include "lib/app_context.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace zuvo::lib {

std::shared_ptr<const StartContext> build_app_context()
{
    const char* fail = std::getenv("ZUVO_TEST_FAIL_CONTEXT");
    if (fail && std::strcmp(fail, "1") == 0)
        throw std::runtime_error("ZUVO_TEST_FAIL_CONTEXT is set");
    return std::make_shared<const StartContext>();
}

} // namespace zuvo::lib
