// Capture benchmark: 48 kHz stereo 16-bit blocks through conversion, mixing, resampling, chunking
// and the recording session (recording, levels, one subscriber), as the microphone path runs them.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <span>
#include <thread>

#include "audio/capture_state.h"
#include "audio/recording_session.h"

using namespace zuvo::audio;

namespace {

struct NoEvents final : AudioEvents {
    void level(float) override {}
    void error(const AudioError&) override {}
};

double cpu_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

} // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    // A speech-like signal: a few drifting harmonics under noise, at a conversational level.
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    // One second of signal, made before the clock starts and played in a loop.
    std::vector<std::int16_t> signal(48'000 * 2);
    for (std::size_t n = 0; n < 48'000; ++n) {
        double t = double(n) / 48'000.0;
        double v = 0.2 * std::sin(2 * M_PI * (180 + 20 * std::sin(2 * M_PI * t)) * t) + 0.1 * std::sin(2 * M_PI * 900 * t) + noise(rng);
        signal[2 * n] = signal[2 * n + 1] = static_cast<std::int16_t>(std::lround(std::clamp(v, -1.0, 1.0) * 32'000));
    }

    auto capture = std::make_shared<ChunkQueue>(50);
    auto recording = std::make_shared<Recording>();
    auto subscribers = std::make_shared<Subscribers>();
    auto subscriber = std::make_shared<ChunkQueue>(1'200);
    subscribers->add(subscriber);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::thread session([&] { run_audio_session({capture, recording, std::make_shared<NoEvents>(), subscribers, stop, false}); });

    auto state = std::move(CaptureState::create(48'000, 2)).value();
    double cpu0 = cpu_seconds();
    auto wall0 = std::chrono::steady_clock::now();
    for (int b = 0; b < seconds * 100; ++b) {
        // 10 ms blocks, the size of the server's fragments.
        std::span<const std::int16_t> block(signal.data() + (b % 100) * 960, 960);
        auto samples = i16_to_f32(block);
        process_input_block(state, samples, *capture);
        while (capture->size() > 40) // keep the consumer in step, as real time would (sleeping costs no CPU)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        while (auto item = subscriber->try_pop()) {
        }
    }
    flush_capture(state, *capture);
    stop->store(true);
    session.join();
    double cpu = cpu_seconds() - cpu0;
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    std::printf("audio seconds: %d\nrecorded samples: %zu\ndropped chunks: %zu\ncpu seconds: %.4f\nwall seconds: %.4f\ncpu per audio second: %.6f s (%.4f%% of one core in real time)\n",
        seconds, recording->samples.size(), capture->dropped(), cpu, wall, cpu / seconds, 100.0 * cpu / seconds);
    return 0;
}
