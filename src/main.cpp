// The zuvo executable: the application, or with --summon-listener the summon listener.
#include "lib/run_app.h"

int main(int argc, char** argv)
{
    zuvo::lib::run_app(argc, argv);
}
