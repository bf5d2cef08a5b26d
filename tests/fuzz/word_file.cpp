// A word list's import file: read_word_file over a file holding the bytes, its lines, then the normaliser,
// as the import does.
#include "common/unicode.h"
#include "tests/fuzz/fuzz_support.h"
#include "vocabulary/word_file.h"
#include "vocabulary/words.h"

using namespace zuvo;
using namespace zuvo::vocabulary;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto path = fuzz::scratch_file("words.txt", fuzz::bytes_of(data, size));
    auto text = read_word_file(path);
    // A file the reader refuses is a valid outcome; the checks below hold only for text it
    // returned.
    if (!text.ok())
        return 0;
    FUZZ_CHECK(unicode::is_valid_utf8(*text));
    Words words;
    std::size_t position = 0;
    while (true) {
        auto before = position;
        auto line = next_word_line(*text, position);
        if (!line)
            break;
        // next_word_line moves position itself, so each line must advance it, or this loop would
        // never end.
        FUZZ_CHECK(position > before && position <= text->size());
        FUZZ_CHECK(!line->empty() && line->front() != '#' && line->find('\n') == std::string::npos);
        FUZZ_CHECK(unicode::trim(*line) == *line);
        words.push_back(std::move(*line));
    }
    // The lines end only when the whole text is used up, so trailing lines that yield no word must
    // be passed over too.
    FUZZ_CHECK(position == text->size());
    auto normalized = normalize_words(std::move(words));
    FUZZ_CHECK(normalize_words(normalized) == normalized);
    return 0;
}
