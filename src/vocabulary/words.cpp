// The word-list normaliser and its file.
#include "vocabulary/words.h"

#include <unordered_set>

#include "common/json.h"
#include "common/unicode.h"
#include "desktop/store.h"

namespace zuvo::vocabulary {

namespace {

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

} // namespace

std::string normalize_word(const std::string& word)
{
    // Controls go before white space is collapsed, so a tab is deleted and never becomes a space:
    // "ab\tcd" gives "abcd".
    std::u32string kept;
    for (char32_t c : unicode::decode(word))
        if (!is_control(c))
            kept.push_back(c);
    auto collapsed = unicode::collapse(unicode::encode(kept));
    // The cut may leave a space at the end; trim again.
    auto cut = unicode::trim(unicode::take_characters(collapsed, k_max_word_length));
    // Zero-width spaces and joiners alone would be a row with nothing in it.
    return unicode::shows_nothing(cut) ? std::string() : cut;
}

Words normalize_words(Words words)
{
    Words out;
    std::unordered_set<std::string> seen;
    for (auto& word : words) {
        // The cap counts words kept, not words read, so blanks and repeats use up no places.
        if (out.size() >= k_max_words)
            break;
        auto cleaned = normalize_word(word);
        if (cleaned.empty())
            continue;
        // The insert fails when the lower-case form is already there, so the first spelling stays.
        if (!seen.insert(unicode::to_lower(cleaned)).second)
            continue;
        out.push_back(std::move(cleaned));
    }
    return out;
}

std::size_t words_left_out(const Words& list, const Words& added)
{
    // A list below the cap had room for every new word, so none was left out.
    if (list.size() < k_max_words)
        return 0;
    // Starts with the listed words and grows with each one counted, so "x" and "X" in `added`
    // count once.
    std::unordered_set<std::string> seen;
    for (auto& word : list)
        seen.insert(unicode::to_lower(word));
    std::size_t count = 0;
    for (auto& word : added) {
        auto cleaned = normalize_word(word);
        if (!cleaned.empty() && seen.insert(unicode::to_lower(cleaned)).second)
            ++count;
    }
    return count;
}

Words load_words(desktop::Stores& stores)
{
    auto store = stores.open(k_vocabulary_file);
    if (!store.ok())
        return {};
    auto value = (*store)->get(k_words_key);
    if (!value || !value->is_array())
        return {};
    Words words;
    for (auto& element : *value) {
        // One element that is not text discards the whole list, not just itself.
        if (!element.is_string())
            return {};
        words.push_back(element.get<std::string>());
    }
    // A file edited by hand may break the rules, so they are applied again on load.
    return normalize_words(std::move(words));
}

desktop::MemberSave words_member(const Words& words) { return {k_vocabulary_file, k_words_key, Json(words)}; }

Result<void> save_words(desktop::Stores& stores, const Words& words) { return stores.save_member(words_member(words)); }

std::mutex& words_lock()
{
    // Created on the first call, which C++ makes thread-safe; all callers share this one mutex.
    static std::mutex lock;
    return lock;
}

} // namespace zuvo::vocabulary
