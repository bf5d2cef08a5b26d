// The custom word list: vocabulary.json read through the store as the application does, and its normaliser.
#include "common/unicode.h"
#include "desktop/store.h"
#include "tests/fuzz/fuzz_support.h"
#include "vocabulary/words.h"

using namespace zuvo;
using namespace zuvo::vocabulary;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto folder = fuzz::fresh_scratch_folder("words");
    // Written before the store is made over the folder, so load_words meets these bytes.
    fuzz::scratch_file("words/" + std::string(k_vocabulary_file), fuzz::bytes_of(data, size));
    desktop::Stores stores(folder);
    // There is no error to test: whatever the bytes, a list comes back, and an empty one passes
    // every check below.
    auto words = load_words(stores);
    FUZZ_CHECK(words.size() <= k_max_words);
    for (auto& word : words) {
        FUZZ_CHECK(!unicode::shows_nothing(word) && unicode::is_valid_utf8(word));
        FUZZ_CHECK(unicode::length(word) <= k_max_word_length);
        FUZZ_CHECK(unicode::trim(word) == word);
    }
    // A loaded list is already in normal form.
    FUZZ_CHECK(normalize_words(words) == words);
    return 0;
}
