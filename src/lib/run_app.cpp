// Process start (placeholder until the application build lands).
#include "lib/run_app.h"

#include <cstdlib>

#include "desktop/app.h"

namespace zuvo::lib {

void run_app(int, char**)
{
    desktop::App app;
    std::exit(app.run());
}

} // namespace zuvo::lib
