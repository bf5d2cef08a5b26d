// Word files: one word per line, read with size, type and text checks, written one word per line.
// Thread affinity: any thread (blocking file work).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace zuvo::vocabulary {

inline constexpr std::size_t k_max_word_file = 1'048'576;

// The file's text, invalid UTF-8 replaced; or one of the sentences for the user.
Result<std::string> read_word_file(const std::filesystem::path&);
// Creates or empties the file and writes `text` ("The file could not be saved." on any failure).
Result<void> write_word_file(const std::filesystem::path&, std::string_view text);

// The next word line from `position` (advanced past it): lines trimmed of White_Space, blank and
// "#" comment lines skipped, a CR before the LF dropped. Nothing at the end.
std::optional<std::string> next_word_line(std::string_view text, std::size_t& position);

} // namespace zuvo::vocabulary
