// run_app: the process start; builds the application or the summon listener and never returns.
#pragma once

namespace zuvo::lib {

[[noreturn]] void run_app(int argc, char** argv);

} // namespace zuvo::lib
