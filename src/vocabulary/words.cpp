// The word-list normaliser and vocabulary.json.
#include "vocabulary/words.h"

#include <functional>
#include <unordered_set>

#include "common/json.h"
#include "common/unicode.h"
#include "desktop/app.h"
#include "desktop/store.h"

namespace zuvo::vocabulary {

namespace {

// Removes code points below U+0020 and U+007F..U+009F from valid UTF-8. In UTF-8 these are the
// single bytes 0x00..0x1F and 0x7F and the pairs 0xC2 0x80..0xC2 0x9F.
std::string without_controls(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7F)
            continue;
        if (byte == 0xC2 && i + 1 < text.size()) {
            auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                ++i;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

std::string clean_word(const std::string& word)
{
    std::string text = unicode::is_valid_utf8(word) ? word : unicode::make_valid(word);
    text = unicode::collapse(without_controls(text));
    // The cut may leave a trailing space.
    return unicode::trim(unicode::take(text, k_max_word_length));
}

} // namespace

Words normalize_words(Words words)
{
    Words out;
    std::unordered_set<std::string> seen;
    for (auto& word : words) {
        if (out.size() >= k_max_words)
            break;
        std::string clean = clean_word(word);
        if (clean.empty())
            continue;
        if (!seen.insert(unicode::to_lower(clean)).second)
            continue;
        out.push_back(std::move(clean));
    }
    return out;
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
    words.reserve(value->size());
    for (const auto& item : *value) {
        if (!item.is_string())
            return {};
        words.push_back(item.get<std::string>());
    }
    return normalize_words(std::move(words));
}

Result<void> save_words(desktop::Stores& stores, const Words& words)
{
    auto store = stores.open(k_vocabulary_file);
    if (!store.ok())
        return store.error();
    (*store)->set(k_words_key, Json(words));
    return (*store)->save();
}

WordListLock& word_list_lock(desktop::App& app)
{
    if (auto lock = app.states().try_get<WordListLock>())
        return *lock;
    // A racing first use keeps whichever registered first.
    app.states().manage(std::make_shared<WordListLock>());
    return *app.state<WordListLock>();
}

Result<Words> change_words(desktop::App& app, Load load, const std::function<Words(Words)>& change)
{
    auto& stores = *app.state<desktop::Stores>();
    auto held = word_list_lock(app).hold();
    Words words = change(load == Load::Stored ? load_words(stores) : Words {});
    words = normalize_words(std::move(words));
    ZUVO_TRY(save_words(stores, words));
    return words;
}

} // namespace zuvo::vocabulary
