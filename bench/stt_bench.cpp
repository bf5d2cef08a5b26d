// Speech benchmark: recogniser load time, live decode cost and final-pass cost per audio second.
// Usage: stt_bench <crafted models folder> [models folder with installed real models]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/log.h"
#include "models/models_dir.h"
#include "stt/final_pass.h"
#include "stt/recognition.h"
#include "stt/stream_recognizer.h"
#include "stt/stt_commands.h"
#include "stt/whisper.h"

namespace fs = std::filesystem;
using namespace zuvo::stt;
using Clock = std::chrono::steady_clock;

namespace {

// Measures speech recognisers on generated audio. bench_stream and bench_whisper each load a model
// folder three times, run the last loaded recogniser three times over the same signal and print
// medians. main calls them for the crafted models first and then for the known model ids that are
// installed, and gathers their answers in one flag that decides the exit status.
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Works on its own copy, so the caller's order stays. The list must not be empty. With the three
// values used here it takes v[1] after sorting: 9, 5, 7 gives 7.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Tone bursts with short pauses: something for every recogniser to chew on.
std::vector<float> test_audio(double seconds)
{
    std::vector<float> out;
    const double tones[] = {300, 1000, 2500, 440};
    std::size_t k = 0;
    // The rate is 16,000 samples a second, so a burst of 4800 samples lasts 0.3 s.
    while (out.size() < seconds * 16000) {
        double hz = tones[k++ % 4];
        for (int i = 0; i < 4800; ++i)
            out.push_back(0.3f * static_cast<float>(std::sin(2 * M_PI * hz * i / 16000.0)));
        // k was already raised above, so the third, sixth and ninth bursts are followed by a full
        // second of silence and the others by 0.1 s. Three bursts with their pauses take 0.4 + 0.4
        // + 1.3 = 2.1 s.
        out.insert(out.end(), k % 3 == 0 ? 16000 : 1600, 0.0f);
    }
    // The loop adds whole bursts and overshoots; this cuts to the exact length, 480,000 samples
    // for 30 s.
    out.resize(static_cast<std::size_t>(seconds * 16000));
    return out;
}

bool bench_stream(const char* label, const fs::path& folder)
{
    std::vector<double> loads;
    std::shared_ptr<StreamRecognizer> recognizer;
    // Each load is timed before its result is tested. The recogniser of the last round is the one
    // used for decoding.
    for (int i = 0; i < 3; ++i) {
        auto t = Clock::now();
        auto loaded = load_stream_recognizer(folder);
        loads.push_back(ms_since(t));
        if (!loaded.ok()) {
            std::printf("%-24s stream load failed: %s\n", label, loaded.error_text().c_str());
            return false;
        }
        recognizer = *loaded;
    }
    const double seconds = 30;
    auto audio = test_audio(seconds);
    std::vector<double> runs;
    std::size_t events = 0;
    for (int r = 0; r < 3; ++r) {
        // A new decoder for each run, so that no run starts with state from the one before; the
        // loaded recogniser is shared.
        StreamDecoder decoder;
        decoder.open(recognizer, [&](const SttEvent&) { ++events; });
        auto t = Clock::now();
        // 1600 samples are 100 ms, which makes 300 chunks for 30 s. The minimum keeps a shorter
        // last chunk within the audio.
        for (std::size_t at = 0; at < audio.size(); at += 1600)
            decode_chunk(decoder, std::span<const float>(audio).subspan(at, std::min<std::size_t>(1600, audio.size() - at)));
        // The flush belongs to the timed work, while closing the decoder does not.
        flush_decoder(decoder);
        runs.push_back(ms_since(t));
        decoder.close();
    }
    // `events` counts over all three runs, so a third of it is one run's number. A median run of
    // 600 ms over 30 s prints as 20 ms per audio second.
    std::printf("%-24s stream load %.1f ms (median of 3); live decode %.2f ms per audio second (%.0f s streamed in 100 ms chunks, %zu events)\n",
                label, median(loads), median(runs) / seconds, seconds, events / 3);
    return true;
}

bool bench_whisper(const char* label, const fs::path& folder)
{
    std::vector<double> loads;
    std::shared_ptr<WhisperRecognizer> recognizer;
    for (int i = 0; i < 3; ++i) {
        auto t = Clock::now();
        auto loaded = load_whisper_recognizer(folder);
        loads.push_back(ms_since(t));
        if (!loaded.ok()) {
            std::printf("%-24s whisper load failed: %s\n", label, loaded.error_text().c_str());
            return false;
        }
        recognizer = *loaded;
    }
    WhisperTranscriber transcriber(recognizer);
    const double seconds = 60;
    auto audio = test_audio(seconds);
    std::vector<double> runs;
    std::size_t pieces = 0;
    for (int r = 0; r < 3; ++r) {
        // Planning the segments is part of the final pass and is timed with it.
        auto t = Clock::now();
        auto segments = plan_segments(audio);
        pieces = segments.size();
        // start and end are sample positions, while subspan wants a start and a length.
        for (const auto& s : segments)
            (void)transcriber.transcribe(std::span<const float>(audio).subspan(s.start, s.end - s.start));
        runs.push_back(ms_since(t));
    }
    std::printf("%-24s whisper load %.1f ms (median of 3); final pass %.2f ms per audio second (%.0f s in %zu pieces)\n",
                label, median(loads), median(runs) / seconds, seconds, pieces);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: stt_bench <crafted models folder> [models folder]\n");
        return 2;
    }
    // Done before the first load, so that log lines do not mix with the figures on stdout.
    zuvo::log::set_stdout_enabled(false);
    fs::path crafted = argv[1];
    // A recogniser that does not load fails the run, so a broken bench cannot pass as figures.
    bool loaded = bench_stream("crafted", crafted / "stream");
    // The call stands left of && so that it still runs after an earlier failure; the other way
    // round it would be skipped. The loops below do the same.
    loaded = bench_whisper("crafted", crafted / "whisper") && loaded;

    fs::path models = argc > 2 ? fs::path(argv[2]) : zuvo::models::models_dir().value_or({});
    bool any = false;
    for (const char* id : k_stream_model_ids)
        if (auto dir = zuvo::models::installed_model_dir(models, id)) {
            loaded = bench_stream(id, *dir) && loaded;
            any = true;
        }
    for (const char* id : k_whisper_model_ids)
        if (auto dir = zuvo::models::installed_model_dir(models, id)) {
            loaded = bench_whisper(id, *dir) && loaded;
            any = true;
        }
    // Having no real model is not a failure: the exit status depends only on the benches that ran.
    if (!any)
        std::printf("no real speech model installed in %s: real-model figures skipped\n", models.c_str());
    return loaded ? 0 : 1;
}
