// Token savings: the statistics in savings.json and the commands savings_record and get_savings.
// Thread affinity: any thread (the commands run on the main thread); nothing is kept in memory.
#pragma once

#include <cstdint>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "common/result.h"
#include "desktop/commands.h"
#include "desktop/store.h"

namespace zuvo::settings {

inline constexpr const char* k_savings_file = "savings.json";
inline constexpr const char* k_savings_key = "savings";
inline constexpr std::size_t k_max_savings_entries = 2000;

struct SavingsEntry {
    std::uint64_t at = 0; // ms since the epoch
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

// The stored value read by its rules; nothing when any part is unreadable. Of a longer stored list
// only the newest k_max_savings_entries entries are kept.
std::optional<Savings> savings_from_value(const Json& value);
Json savings_to_value(const Savings&);
OrderedJson savings_to_answer(const Savings&);

// The stored record, or zeros when the file, the member or its value is missing or unreadable.
Savings load_savings(desktop::Stores&);
// The record as the member "savings" of savings.json, for a write of several store files.
desktop::MemberSave savings_member(const Savings&);
// Stores the record and saves savings.json now. A failed save leaves the store as it was, so the
// file and later reads keep what was there.
Result<void> save_savings(desktop::Stores&, const Savings&);
// Adds one prompt (milliseconds from `clock`, 0 before 1970) and saves; the updated record. A total
// that would pass 2^64 - 1 stays there.
Result<Savings> record_savings(desktop::Stores&, std::uint32_t tokens_in, std::uint32_t tokens_out, const Clock& clock = Clock::real());

std::vector<desktop::CommandSpec> savings_commands();

} // namespace zuvo::settings
