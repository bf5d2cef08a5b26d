// Recording session: one pass per chunk for the levels, one for the silence rule, a copy per subscriber.
#include "audio/recording_session.h"

#include <charconv>
#include <cmath>

#include "common/log.h"

namespace zuvo::audio {

// Turns a stream of captured chunks into a recording, level readings and copies for subscribers.
// The session loop takes items from the capture queue one by one; audio is appended to the
// recording under its mutex, measured, checked for silence and then broadcast. An error, an end
// marker, or a stop that finds the queue empty is broadcast last and leaves the loop. Levels go
// out as numbers, which the function here writes as JSON.
std::string level_payload(float rms)
{
    if (!std::isfinite(rms))
        return R"({"rms":null})";
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, rms);
    (void)ec;
    return "{\"rms\":" + std::string(buf, end) + "}";
}

void run_audio_session(SessionInputs in)
{
    // These totals outlive a chunk, so a level window may begin in one chunk and finish in the
    // next.
    double level_sum = 0.0;
    std::size_t level_count = 0, level_updates = 0, silent = 0;
    bool silence_decided = false;
    std::vector<float> levels;

    for (;;) {
        auto item = in.capture->pop_timeout();
        if (!item) {
            // Looked at only when no item came, so chunks queued before the stop are still
            // processed.
            if (in.stop->load()) {
                in.subscribers->broadcast(QueueItem::end());
                break;
            }
            continue;
        }
        if (item->is_error()) {
            in.events->error(item->audio_error());
            in.subscribers->broadcast(*item);
            break;
        }
        if (item->is_end()) {
            in.subscribers->broadcast(*item);
            break;
        }
        const auto& samples = item->samples();
        {
            std::lock_guard lock(in.recording->mutex);
            in.recording->samples.insert(in.recording->samples.end(), samples.begin(), samples.end());
        }
        levels.clear();
        for (float x : samples) {
            level_sum += static_cast<double>(x) * static_cast<double>(x);
            if (++level_count == level_window) {
                levels.push_back(static_cast<float>(std::sqrt(level_sum / static_cast<double>(level_window))));
                level_sum = 0.0;
                level_count = 0;
            }
        }
        for (float level : levels) {
            in.events->level(level);
            ++level_updates;
        }
        // The first sound above the threshold settles the rule for the whole session, and later
        // silence raises nothing. With chunks of 1,600 samples, the 30th silent one reaches 48,000
        // and raises the error, which doesn't end the session.
        if (in.silence_watch && !silence_decided) {
            bool heard = false;
            for (float x : samples)
                heard = heard || std::fabs(x) > 1e-6f;
            if (heard) {
                silence_decided = true;
            } else if ((silent += samples.size()) >= silence_samples) {
                silence_decided = true;
                in.events->error(AudioError(AudioErrorKind::ProbablePermissionDenied,
                    "No sound was heard for 3 seconds. Zuvo probably does not have microphone permission (or the microphone is muted). Check your system's microphone privacy settings."));
            }
        }
        in.subscribers->broadcast(*item);
    }

    // An unfinished window at the end yields no level: 32,000 samples give 30 updates and leave 20
    // samples unused.
    std::size_t recorded;
    {
        std::lock_guard lock(in.recording->mutex);
        recorded = in.recording->samples.size();
    }
    log::info("app_lib::audio::session", "audio session ended: {} samples recorded, {} level updates, {} chunks dropped", recorded, level_updates, in.capture->dropped());
}

} // namespace zuvo::audio
