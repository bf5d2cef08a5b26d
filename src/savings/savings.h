// Token savings: the running statistics of the tokens the cleanup saved, kept only in savings.json.
// Thread affinity: any thread (the commands run on the main thread; the store guards its file).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "common/result.h"
#include "desktop/commands.h"

namespace zuvo::desktop {
class Stores;
} // namespace zuvo::desktop

namespace zuvo::savings {

inline constexpr const char* k_savings_file = "savings.json";
inline constexpr const char* k_savings_key = "savings";
inline constexpr std::size_t k_max_entries = 2000;

struct SavingsEntry {
    std::uint64_t at = 0; // wall-clock milliseconds since 1970
    std::uint32_t tokens_in = 0;
    std::uint32_t tokens_out = 0;
    bool operator==(const SavingsEntry&) const = default;
};

struct Savings {
    std::uint64_t prompts = 0;
    std::uint64_t total_in = 0;
    std::uint64_t total_out = 0;
    std::uint64_t total_saved = 0;
    std::vector<SavingsEntry> entries; // oldest first
    bool operator==(const Savings&) const = default;
};

// The stored value by the reading rules (object or array form, whole numbers only); nothing when
// any part is unreadable. Repeated members are reported by the store, not seen here.
std::optional<Savings> savings_from_value(const Json&);
// The stored form (members sorted) and the answer form (declaration order).
Json savings_to_value(const Savings&);
OrderedJson savings_to_ordered(const Savings&);

// The stored record; the all-zero record when the store, the member or its value is unusable.
Savings load_savings(desktop::Stores&);
// Stores the record and saves savings.json now. After a failed save the store holds the previous
// value again with no save pending, so the file and what is read next stay as they were.
Result<void> save_savings(desktop::Stores&, const Savings&);

// Milliseconds since 1970 by the wall clock; 0 for a clock set before 1970.
std::uint64_t epoch_ms(std::chrono::system_clock::time_point);
// Adds one prompt: totals (wrapping), the new entry, at most 2,000 entries kept.
Savings add_prompt(Savings, std::uint32_t tokens_in, std::uint32_t tokens_out, std::uint64_t at);

// The command bodies.
Result<Savings> savings_record(desktop::Stores&, const Clock&, std::uint32_t tokens_in, std::uint32_t tokens_out);
Savings get_savings(desktop::Stores&);

// savings_record and get_savings.
std::vector<desktop::CommandSpec> commands();

} // namespace zuvo::savings
