// The script-message bridge's reader of a page's call: ["command", args].
#include "desktop/router.h"
#include "tests/fuzz/fuzz_support.h"

using namespace zuvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto call = desktop::parse_page_call(fuzz::bytes_of(data, size));
    if (call) {
        // The call the page would send for what was read reads back the same.
        auto again = desktop::parse_page_call(dump(OrderedJson::array({call->command, call->args})));
        FUZZ_CHECK(again && again->command == call->command && again->args == call->args);
        desktop::Answer answer = desktop::Answer::success(call->args);
        FUZZ_CHECK(parse_json(desktop::envelope(answer)).ok());
    }
    return 0;
}
