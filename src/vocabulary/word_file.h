// Word files: reading one for an import (size, type and text checks) and writing an export.
// Thread affinity: any thread; both block on the disk.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "vocabulary/words.h"

namespace zuvo::vocabulary {

inline constexpr std::size_t k_max_word_file_bytes = 1'048'576;

inline constexpr const char* k_file_unreadable = "The file could not be read.";
inline constexpr const char* k_not_a_file = "That is not a file.";
inline constexpr const char* k_file_too_big = "That file is too big for a word list (1 MB at most).";
inline constexpr const char* k_not_text = "That does not look like a text file.";
inline constexpr const char* k_file_unsaved = "The file could not be saved.";

// The file's text, invalid UTF-8 replaced by U+FFFD. Reads at most one byte past the limit, whatever
// the file's size claims, so a file that grows after the size check is still refused.
Result<std::string> read_word_file(const std::filesystem::path&);
// Creates or empties the file and writes `text`; any failure is "The file could not be saved.".
Result<void> write_word_file(const std::filesystem::path&, std::string_view text);

// The next word line from `pos` on (trimmed, not empty, not a "#" comment), or nothing at the end.
std::optional<std::string> next_word_line(std::string_view text, std::size_t& pos);
// Every word line of the text, in file order.
Words word_lines(std::string_view text);
// The export form: each word followed by one line feed.
std::string word_file_text(const Words&);

} // namespace zuvo::vocabulary
