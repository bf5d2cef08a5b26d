// The tier choice: the highest catalogue tier whose memory and disk demands this computer meets.
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "common/json.h"
#include "models/catalogue.h"
#include "models/hardware.h"

namespace zuvo::models {

inline constexpr std::uint64_t k_gib = 1ull << 30;
inline constexpr std::uint64_t k_llm_overhead_bytes = k_gib;
inline constexpr std::uint32_t k_min_ram_gb = 6;

struct TierChoice {
    std::string id;
    std::string llm_model_id;
    std::string llm_tag;
    std::string stt_final_model_id;
    std::string stt_stream_model_id;
    std::uint64_t installed_bytes = 0;     // the three models on disk
    std::uint64_t disk_needed_bytes = 0;   // 1.5 times what of them is still to download
    std::uint64_t memory_needed_bytes = 0;
};

struct RamTooLow {
    std::uint32_t ram_gb = 0;
    std::uint32_t min_gb = k_min_ram_gb;
};
struct DiskTooSmall {
    std::uint64_t needed_bytes = 0;
    std::uint64_t available_bytes = 0;
};
struct DoesNotFit {
    std::uint64_t memory_needed_bytes = 0;
    std::uint64_t budget_bytes = 0;
};
using UnsupportedReason = std::variant<RamTooLow, DiskTooSmall, DoesNotFit>;

struct Unsupported {
    UnsupportedReason why;
    std::string reason; // the sentence for the user
};

using TierOutcome = std::variant<TierChoice, Unsupported>;

// Whether a catalogue model is on this computer already; such a model needs no free disk space.
// An empty test counts every model as still to download.
using IsInstalled = std::function<bool(const ModelEntry&)>;

// Byte counts in whole GiB, halves away from zero (saturating).
std::uint32_t whole_gib(std::uint64_t bytes);
// Half the memory, or 0.8 of an NVIDIA card's memory when that is larger.
std::uint64_t memory_budget(const HardwareProfile&);
// 1.5 times, rounded up (saturating).
std::uint64_t disk_need(std::uint64_t installed_bytes);

TierOutcome choose_tier(const HardwareProfile&, const ModelCatalogue&, const IsInstalled& = {});
std::string unsupported_reason_text(const UnsupportedReason&);

// The settings' own language model in place of the tier's; an id that names no usable
// language model leaves the choice unchanged.
TierChoice apply_model_override(TierChoice, const ModelCatalogue&, const std::optional<std::string>& model_id,
                                const IsInstalled& = {});

// The reply of select_model_tier: {"result": "tier", ...} or {"result": "unsupported", "why", "reason"}.
OrderedJson tier_outcome_to_json(const TierOutcome&);

} // namespace zuvo::models
