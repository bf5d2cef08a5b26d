// The final pass: planning, the transcriber cache, the time limit and the notices.
#include "stt/final_pass.h"

#include <cmath>

#include "audio/audio_state.h"
#include "common/log.h"
#include "common/unicode.h"
#include "desktop/app.h"
#include "models/models_dir.h"
#include "stt/final_pass_settings.h"
#include "stt/final_pass_state.h"
#include "stt/stt_commands.h"

namespace zuvo::stt {

namespace {

constexpr const char* k_log_target = "app_lib::stt::final_pass";
constexpr std::size_t k_min_samples = 4800;
constexpr std::uint64_t k_max_piece = 400000;
constexpr std::uint64_t k_window_start = 200000;
// A frame is 20 ms, so a quiet run must last 15 frames, or 300 ms. Both 200,000 and 400,000 are
// whole multiples of 320, which keeps each cut on a frame boundary.
constexpr std::uint64_t k_frame = 320;
constexpr std::uint64_t k_min_quiet_run = 15;
constexpr float k_silent = 0.0001f;

bool is_silent(std::span<const float> samples)
{
    for (float s : samples) {
        // The negated test makes a NaN sample count as sound. An empty span is silent.
        if (!(std::fabs(s) < k_silent))
            return false;
    }
    return true;
}

// Returns the cached transcriber, or loads one and caches it. The mutex is released during the
// load, so passes that overlap on an empty cache may each load a model; the last to finish stays
// cached. Failures are not cached, so the next pass tries again.
Result<std::shared_ptr<const Transcriber>> obtain_transcriber(desktop::App& app)
{
    auto state = app.state<FinalPassState>();
    {
        std::lock_guard lock(state->mutex);
        if (state->transcriber)
            return state->transcriber;
    }
    auto models = models::models_dir();
    if (!models.ok())
        return models.error();
    auto folder = models::first_installed_model_dir(*models, k_whisper_model_ids);
    if (!folder)
        return Error("no Whisper model is installed");
    auto recognizer = load_whisper_recognizer(*folder);
    // This code marks a model that was found but did not load; run_final_pass reads it to choose
    // the damaged notice over the unavailable one.
    if (!recognizer.ok())
        return Error(recognizer.error_text(), k_speech_model_fault);
    std::shared_ptr<const Transcriber> transcriber = std::make_shared<WhisperTranscriber>(*recognizer);
    std::lock_guard lock(state->mutex);
    state->transcriber = transcriber;
    return transcriber;
}

long long elapsed_ms(const Clock& clock, std::chrono::steady_clock::time_point started)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - started).count();
}

FinalPassOutcome notice(const char* text) { return {std::nullopt, std::string(text)}; }

} // namespace

std::vector<Segment> plan_segments(std::span<const float> samples)
{
    const std::uint64_t n = samples.size();
    if (n <= k_max_piece)
        return {{0, n}};

    const std::uint64_t frames = (n + k_frame - 1) / k_frame;
    std::vector<float> levels(frames);
    float peak = 0.0f;
    for (std::uint64_t f = 0; f < frames; ++f) {
        std::uint64_t begin = f * k_frame, end = std::min(n, begin + k_frame);
        float sum = 0.0f;
        for (std::uint64_t i = begin; i < end; ++i)
            sum += samples[i] * samples[i];
        levels[f] = std::sqrt(sum / static_cast<float>(end - begin));
        peak = std::max(peak, levels[f]);
    }
    // With a peak of 0.3 the threshold is 0.018; for peaks under about 0.067 the 0.004 floor takes
    // over.
    const float threshold = std::max(0.06f * peak, 0.004f);

    std::vector<Segment> segments;
    std::uint64_t start = 0;
    for (;;) {
        // From start 0 the window is frames 625 to 1249, so a piece cut at a quiet run is longer
        // than 12.5 s and shorter than 25 s.
        std::uint64_t first = (start + k_window_start) / k_frame;
        std::uint64_t last = std::min(frames, (start + k_max_piece) / k_frame);
        std::optional<std::uint64_t> best;
        std::uint64_t f = first;
        while (f < last) {
            if (!(levels[f] < threshold)) {
                ++f;
                continue;
            }
            std::uint64_t run_start = f;
            while (f < last && levels[f] < threshold)
                ++f;
            // Later runs overwrite earlier ones, so the rightmost wins. A run over frames 1000 to
            // 1014 leaves f at 1015 and gives 2015 / 2 = 1007, a cut at sample 322,240.
            if (f - run_start >= k_min_quiet_run)
                best = (run_start + f) / 2 * k_frame;
        }
        std::uint64_t cut = (best && *best > start) ? *best : start + k_max_piece;
        std::uint64_t end = std::min(cut, n);
        segments.push_back({start, end});
        // More than 25 s is left whenever a round begins, so end stays below n and the last piece
        // is not empty.
        if (n - end <= k_max_piece) {
            segments.push_back({end, n});
            return segments;
        }
        start = end;
    }
}

OrderedJson FinalPassOutcome::to_json() const
{
    OrderedJson out = OrderedJson::object();
    out["text"] = text ? OrderedJson(*text) : OrderedJson(nullptr);
    out["notice"] = notice ? OrderedJson(*notice) : OrderedJson(nullptr);
    if (repairable)
        out["repair"] = true;
    return out;
}

void emit_final_progress(desktop::App& app, std::uint64_t done, std::uint64_t total)
{
    // An exception while building or sending the event is swallowed, so it cannot end the pass.
    try {
        OrderedJson payload = OrderedJson::object();
        payload["done"] = done;
        payload["total"] = total;
        app.emit("stt:final-progress", dump(payload));
    } catch (...) {
    }
}

FinalPassOutcome run_final_pass(desktop::App& app, bool enabled, std::chrono::milliseconds time_limit,
                                const Clock& clock)
{
    // Taken before any check, so the recording is consumed even when the pass is off or the take
    // is too short.
    const std::vector<float> samples = app.state<audio::AudioState>()->take_recording();
    if (!enabled || samples.size() < k_min_samples)
        return {};

    auto transcriber = obtain_transcriber(app);
    if (!transcriber.ok()) {
        log::warn(k_log_target, "final pass unavailable: {}", transcriber.error_text());
        auto out = notice(transcriber.error().code == k_speech_model_fault ? k_notice_damaged : k_notice_unavailable);
        out.repairable = true;
        return out;
    }

    // Started after the transcriber is obtained, so loading the model does not use up the limit.
    const auto started = clock.now();
    const auto segments = plan_segments(samples);
    const std::uint64_t total = segments.size();
    emit_final_progress(app, 0, total);
    auto over_limit = [&] { return clock.now() - started > time_limit; };
    auto timed_out = [&] {
        log::warn(k_log_target, "final pass timed out after {} ms", elapsed_ms(clock, started));
        return notice(k_notice_too_long);
    };

    std::vector<std::string> kept;
    std::uint64_t done = 0;
    for (const Segment& segment : segments) {
        if (over_limit())
            return timed_out();
        std::span<const float> piece(samples.data() + segment.start, segment.end - segment.start);
        if (!is_silent(piece)) {
            auto text = (*transcriber)->transcribe(piece);
            if (!text.ok()) {
                log::warn(k_log_target, "final pass failed: {}", text.error_text());
                return notice(k_notice_failed);
            }
            std::string trimmed = unicode::trim(*text);
            if (!trimmed.empty())
                kept.push_back(std::move(trimmed));
        }
        emit_final_progress(app, ++done, total);
    }
    // The check in the loop runs before each piece, so only this one sees an overrun in the last.
    if (over_limit())
        return timed_out();

    std::string joined;
    for (const auto& text : kept) {
        if (!joined.empty())
            joined += ' ';
        joined += text;
    }
    if (unicode::trim(joined).empty())
        return {};
    log::info(k_log_target, "final pass finished in {} ms ({} s of audio)", elapsed_ms(clock, started),
              samples.size() / 16000);
    return {std::move(joined), std::nullopt};
}

desktop::Outcome final_pass_command(desktop::App& app, const Clock& clock)
{
    auto settings = read_final_pass_settings(app);
    try {
        auto outcome = run_final_pass(app, settings.enabled, std::chrono::seconds(settings.timeout_seconds), clock);
        // A missing model, a failed piece or a timeout still counts as success here, with a notice
        // inside; only an exception becomes a failure.
        return desktop::Outcome::success(outcome.to_json());
    } catch (const std::exception& e) {
        return desktop::Outcome::failure(zuvo::format("final pass task failed: {}", e.what()));
    } catch (...) {
        return desktop::Outcome::failure("final pass task failed: unknown failure");
    }
}

} // namespace zuvo::stt
