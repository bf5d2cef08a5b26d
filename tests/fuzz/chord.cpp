// The chord parser of shortcuts and settings.
#include "desktop/chord.h"
#include "tests/fuzz/fuzz_support.h"

using namespace zuvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto text = fuzz::bytes_of(data, size);
    auto chord = desktop::parse_chord(text);
    if (chord.ok()) {
        // The key is canonical: it names itself.
        FUZZ_CHECK(!chord->key.empty() && desktop::canonical_key(chord->key) == chord->key);
        FUZZ_CHECK(chord->modifiers < 16u);
    } else {
        FUZZ_CHECK(!chord.error_text().empty());
    }
    auto key = desktop::canonical_key(text);
    if (!key.empty())
        FUZZ_CHECK(desktop::canonical_key(key) == key);
    return 0;
}
