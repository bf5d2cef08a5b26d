// The store reader: parse_store_text, a store file opened through Stores as the application does, and
// that file saved together with another, as a reset saves.
#include <fstream>
#include <iterator>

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

    // Saved together with a second file: a damaged file is kept aside whole, and a fresh open reads
    // every member the file held beside the one saved.
    const Json saved = "saved";
    FUZZ_CHECK(stores.save_together({{"data.json", "fuzz-saved", saved}, {"other.json", "fuzz-saved", saved}}).ok());
    if (!parsed.ok()) {
        std::ifstream kept(folder / "data.json.damaged", std::ios::binary);
        FUZZ_CHECK(std::string(std::istreambuf_iterator<char>(kept), {}) == text);
    }
    desktop::Stores again(folder);
    for (const char* name : {"data.json", "other.json"}) {
        auto reopened = again.open(name);
        FUZZ_CHECK(reopened.ok() && (*reopened)->get("fuzz-saved") == saved);
    }
    if (parsed.ok()) {
        auto reopened = again.open("data.json");
        for (auto& [key, value] : parsed->first.items()) {
            if (key != "fuzz-saved")
                FUZZ_CHECK((*reopened)->get(key) == value);
        }
    }
    return 0;
}
