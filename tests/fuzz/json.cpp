// The JSON readers with their nesting bound: parse_json, parse_json_strict and check_json_nesting.
#include "common/json.h"
#include "tests/fuzz/fuzz_support.h"

using namespace zuvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto text = fuzz::bytes_of(data, size);
    bool shallow = check_json_nesting(text).ok();
    auto forgiving = parse_json(text);
    auto strict = parse_json_strict(text);
    // The bound comes before either parser: too deep is refused, whatever else the text is.
    if (!shallow)
        FUZZ_CHECK(!forgiving.ok() && !strict.ok());
    if (forgiving.ok()) {
        // What we write of a value reads back as the same value.
        auto again = parse_json(dump(*forgiving));
        FUZZ_CHECK(again.ok() && *again == *forgiving);
    }
    if (strict.ok()) {
        // Strict accepts a subset of what the forgiving reader does, and reads it the same.
        FUZZ_CHECK(forgiving.ok() && Json(*strict) == *forgiving);
        FUZZ_CHECK(!has_duplicate_keys(text));
        auto again = parse_json_strict(dump(*strict));
        FUZZ_CHECK(again.ok() && *again == *strict);
    }
    return 0;
}
