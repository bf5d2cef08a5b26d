// The custom word list: its normaliser and vocabulary.json through the store facility.
// Thread affinity: any thread; every load-change-save runs under the word-list lock.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/result.h"

namespace zuvo::desktop {
class App;
class Stores;
} // namespace zuvo::desktop

namespace zuvo::vocabulary {

inline constexpr const char* k_vocabulary_file = "vocabulary.json";
inline constexpr const char* k_words_key = "words";
inline constexpr std::size_t k_max_words = 500;
inline constexpr std::size_t k_max_word_length = 80; // code points

using Words = std::vector<std::string>;

// Cleans every word (controls removed, white space collapsed, at most 80 code points), drops empty
// words and later words with the same full lower-case form, and stops at the 500th kept word.
Words normalize_words(Words words);

// The stored list, normalised; anything wrong (no store, no member, a wrong shape) gives an empty list.
Words load_words(desktop::Stores&);
// Stores the list as given under "words" and saves vocabulary.json now; the error is the store's text.
// A failed write keeps the list in the store's memory (later loads answer it).
Result<void> save_words(desktop::Stores&, const Words&);

// The lock around every load-change-save of the list, so that no change is lost between another
// change's load and its save. Never held while a word file is read.
class WordListLock {
public:
    std::unique_lock<std::mutex> hold() { return std::unique_lock(m_mutex); }

private:
    std::mutex m_mutex;
};

// The application's word-list lock (registered on first use).
WordListLock& word_list_lock(desktop::App&);

// Under the word-list lock: loads the list, hands it to `change` and saves the normalised result,
// which it answers. With Load::Skip the stored list is not read and `change` gets an empty one.
enum class Load { Stored, Skip };
Result<Words> change_words(desktop::App&, Load, const std::function<Words(Words)>& change);

} // namespace zuvo::vocabulary
