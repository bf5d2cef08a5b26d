// The setup state file: read_setup_state over a file holding the bytes; what it reads is written and
// read back the same.
#include "setup/setup_state.h"
#include "tests/fuzz/fuzz_support.h"

using namespace zuvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto path = fuzz::scratch_file("setup.json", fuzz::bytes_of(data, size));
    auto state = setup::read_setup_state(path);
    if (!state)
        return 0;
    // The page gets the value in the answer's form; saving it again keeps it.
    (void)dump(OrderedJson(*state));
    auto saved = fuzz::scratch_dir() / "setup-saved.json";
    if (setup::write_setup_state(saved, *state).ok()) {
        auto again = setup::read_setup_state(saved);
        FUZZ_CHECK(again && *again == *state);
    }
    return 0;
}
