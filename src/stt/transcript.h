// Live transcript text as the pages show it: normalisation, the "i" fixes and the summary's median.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zuvo::stt {

// Trim (White_Space), lower-case when nothing is lower case, collapse blanks, mend "i", capitalise.
std::string normalize_transcript(std::string_view text);

// "i" -> "I", "i'm" -> "I'm" (ASCII apostrophe only); every other word unchanged.
std::string fix_pronoun_i(std::string_view word);

// The median of the latencies (µs) in ms with one decimal ("5.0"), "n/a" with none; upper middle when even.
std::string median_latency_text(std::vector<std::uint64_t> latencies_us);

} // namespace zuvo::stt
