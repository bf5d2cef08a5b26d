// The listener-only program that `zuvo --summon-listener` becomes: started with the Zuvo executable's
// path as its first argument and "--summon-listener" after it.
#include <filesystem>

#include "desktop/app.h"
#include "listener/listener_run.h"

int main(int argc, char** argv)
{
    zuvo::desktop::catch_exit_signals(); // a stop request while we start up still takes the clean exit path
    zuvo::desktop::hold_exit_signals(false); // the Zuvo program held them back across its exec into us
    zuvo::listener::run_listener_application(argc > 0 ? std::filesystem::path(argv[0]) : std::filesystem::path());
}
