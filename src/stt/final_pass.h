// The final pass: the whole recording re-transcribed with Whisper, in pieces cut at quiet places, within a time limit.
// Thread affinity: run_final_pass blocks (a task thread); plan_segments is pure.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "desktop/commands.h"

namespace zuvo::desktop {
class App;
}

namespace zuvo::stt {

inline constexpr const char* k_whisper_model_ids[] = {"stt-final-whisper-base-en", "stt-final-whisper-tiny-en",
                                                       "stt-final-whisper-small-en"};
inline constexpr const char* k_notice_unavailable = "The accuracy model is not available, so the live transcript was kept.";
inline constexpr const char* k_notice_damaged =
    "The accuracy model is damaged and cannot be loaded, so the live transcript was kept. Repair models downloads it again.";
inline constexpr const char* k_notice_failed = "Polishing the transcript failed, so the live transcript was kept.";
inline constexpr const char* k_notice_too_long = "Polishing the transcript took too long, so the live transcript was kept.";

// A half-open range of sample indices.
struct Segment {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    bool operator==(const Segment&) const = default;
};

// Pieces of at most 25 s covering the samples, cut in the middle of the rightmost long quiet run.
std::vector<Segment> plan_segments(std::span<const float> samples);

struct FinalPassOutcome {
    std::optional<std::string> text;
    std::optional<std::string> notice;
    bool repairable = false;     // the model is missing or cannot be loaded: a repair mends it
    OrderedJson to_json() const; // {"text": ..., "notice": ...}, then "repair": true when repairable
};

// stt:final-progress {done, total} to every window.
void emit_final_progress(desktop::App&, std::uint64_t done, std::uint64_t total);

// Takes the recording out of AudioState and transcribes it (the whole algorithm).
FinalPassOutcome run_final_pass(desktop::App&, bool enabled, std::chrono::milliseconds time_limit,
                                const Clock& clock = Clock::real());

// The command body: settings copied, the pass run, its outcome answered.
desktop::Outcome final_pass_command(desktop::App&, const Clock& clock = Clock::real());

} // namespace zuvo::stt
