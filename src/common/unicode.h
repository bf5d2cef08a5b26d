// Unicode helpers on ICU for back-end texts: lengths in code points, White_Space, full lower case.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zuvo::unicode {

// Number of code points of UTF-8 text (invalid sequences count one per replaced unit).
std::size_t length(std::string_view utf8);
// The first `n` code points.
std::string take(std::string_view utf8, std::size_t n);
// The longest run of whole grapheme clusters (user-perceived characters) from the start that holds
// at most `n` code points; when even the first cluster is longer, its first `n` code points.
std::string take_characters(std::string_view utf8, std::size_t n);
// Whether the code point has the White_Space property.
bool is_white_space(char32_t c);
// Whether the text shows nothing: only format characters (Cf, such as U+200B and U+200D), White_Space
// and controls (Cc), or empty. Invalid UTF-8 shows its replacement character.
bool shows_nothing(std::string_view utf8);
// White_Space trimmed at both ends.
std::string trim(std::string_view utf8);
// Runs of White_Space become one U+0020, ends trimmed.
std::string collapse(std::string_view utf8);
// Full default lower-case mapping (not case folding): "ÉCOLE" -> "école", "STRASSE" -> "strasse".
std::string to_lower(std::string_view utf8);
// The code points of UTF-8 text, invalid sequences as U+FFFD; and back.
std::u32string decode(std::string_view utf8);
std::string encode(std::u32string_view code_points);
// Invalid UTF-8 replaced by U+FFFD.
std::string make_valid(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

} // namespace zuvo::unicode
