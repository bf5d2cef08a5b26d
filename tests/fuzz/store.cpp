// The store reader: parse_store_text, and a store file opened through Stores as the application does.
#include "desktop/store.h"
#include "tests/fuzz/fuzz_support.h"

using namespace zuvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto text = fuzz::bytes_of(data, size);
    auto parsed = desktop::parse_store_text(text);
    if (parsed.ok()) {
        auto& [members, repeated] = *parsed;
        FUZZ_CHECK(members.is_object());
        for (auto& [key, flag] : repeated)
            FUZZ_CHECK(members.contains(key));
    }

    auto folder = fuzz::fresh_scratch_folder("store");
    fuzz::scratch_file("store/data.json", text);
    desktop::Stores stores(folder);
    auto store = stores.open("data.json");
    FUZZ_CHECK(store.ok()); // a damaged file opens empty
    if (parsed.ok()) {
        for (auto& [key, value] : parsed->first.items()) {
            auto got = (*store)->get(key);
            FUZZ_CHECK(got && *got == value);
        }
    }
    return 0;
}
