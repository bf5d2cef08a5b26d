// The custom word list: its normaliser and vocabulary.json through the store facility.
// Thread affinity: any thread; every load-change-save holds words_lock().
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "common/result.h"
#include "desktop/store.h"

namespace zuvo::vocabulary {

inline constexpr const char* k_vocabulary_file = "vocabulary.json";
inline constexpr const char* k_words_key = "words";
inline constexpr std::size_t k_max_words = 500;
inline constexpr std::size_t k_max_word_length = 80;

using Words = std::vector<std::string>;

// Controls removed, white space collapsed, at most 80 code points (cut after the last whole
// character that fits), no word that shows nothing (format characters, white space and controls
// only), no two words with the same full lower-case form (the first wins), at most 500 words.
Words normalize_words(Words words);
// One word as the normaliser keeps it, or an empty text when it is no word.
std::string normalize_word(const std::string& word);
// How many words of `added` (appended to a list that normalised to `list`) the 500-word cap left
// out: the words that are in `list` in no letter case, each counted once.
std::size_t words_left_out(const Words& list, const Words& added);

// The stored list, normalised; anything wrong gives an empty list, silently.
Words load_words(desktop::Stores&);
// The list as given, as the member "words" of vocabulary.json, for a write of several store files.
desktop::MemberSave words_member(const Words&);
// Stores the list as given and saves vocabulary.json now; the error is the store's text. A failed
// save leaves the store as it was, so later reads answer the list the file holds.
Result<void> save_words(desktop::Stores&, const Words&);

// Held around every load-change-save of the list, never while a word file is read, so that two
// changes can never overwrite each other.
std::mutex& words_lock();

} // namespace zuvo::vocabulary
