// Test support for the speech module: an App with the speech states, recorded events, crafted models and tones.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_state.h"
#include "common/json.h"
#include "common/log.h"
#include "desktop/app.h"
#include "support/log_capture.h"
#include "support/recording_sink.h"
#include "support/temp_dir.h"
#include "stt/final_pass_state.h"
#include "stt/stt_state.h"

namespace zuvo::stt::testing {

using test::LogCapture;
using test::RecordedEvent;
using test::RecordingSink;
using test::TempDir;

// The application with the speech states, events recorded; the data folder is a fresh temp folder.
struct SpeechApp {
    TempDir data {"stt"};
    desktop::App app;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();

    SpeechApp()
    {
        setenv("ZUVO_DATA_DIR", data.path.c_str(), 1);
        app.states().manage(std::make_shared<audio::AudioState>());
        app.states().manage(std::make_shared<SttState>());
        app.states().manage(std::make_shared<FinalPassState>());
        app.set_event_sink(sink);
    }
    ~SpeechApp()
    {
        // A run still going emits its last events now; then every post is delivered while the App
        // is alive, so none is left in the shared main context for the next test's App to run.
        std::optional<SttSession> session;
        if (auto stt = app.states().try_get<SttState>()) {
            std::lock_guard lock(stt->session_mutex);
            session.swap(stt->session);
        }
        if (session)
            session->finish();
        app.process_pending();
        unsetenv("ZUVO_DATA_DIR");
    }

    std::filesystem::path models() const { return data.path / "models"; }

    // Copies a model folder into the models folder under `id`, with its .complete marker.
    void install(const std::filesystem::path& from, const std::string& id)
    {
        auto to = models() / id;
        std::filesystem::create_directories(to);
        std::filesystem::copy(from, to, std::filesystem::copy_options::recursive);
        std::ofstream(to / ".complete");
    }

    // Delivered events (pumps the UI loop of this thread first).
    std::vector<RecordedEvent> events()
    {
        app.process_pending();
        return sink->events();
    }
    std::vector<RecordedEvent> events_named(const std::string& name)
    {
        std::vector<RecordedEvent> out;
        for (auto& event : events())
            if (event.name == name)
                out.push_back(event);
        return out;
    }

    void set_recording(std::vector<float> samples)
    {
        auto recording = app.state<audio::AudioState>()->recording;
        std::lock_guard lock(recording->mutex);
        recording->samples = std::move(samples);
    }
    std::size_t recording_size() { return app.state<audio::AudioState>()->recording_size(); }
};

// Audio for the crafted models: 300 Hz reads "HELLO", 1 kHz "WORLD", 2.5 kHz "AGAIN"; any tone is
// "Hello world." to the crafted Whisper model.
inline constexpr double k_hello_hz = 300, k_world_hz = 1000, k_again_hz = 2500;

inline void append_tone(std::vector<float>& out, double hz, double seconds, float amplitude = 0.3f)
{
    auto n = static_cast<std::size_t>(seconds * 16000);
    for (std::size_t i = 0; i < n; ++i)
        out.push_back(amplitude * static_cast<float>(std::sin(2 * 3.14159265358979 * hz * static_cast<double>(i) / 16000.0)));
}
inline void append_silence(std::vector<float>& out, double seconds)
{
    out.insert(out.end(), static_cast<std::size_t>(seconds * 16000), 0.0f);
}
// 100 ms chunks, the last one shorter.
inline std::vector<std::vector<float>> chunks_of(const std::vector<float>& samples)
{
    std::vector<std::vector<float>> out;
    for (std::size_t at = 0; at < samples.size(); at += 1600)
        out.emplace_back(samples.begin() + at, samples.begin() + std::min(samples.size(), at + 1600));
    return out;
}
// Random bytes where the .onnx files should be (the library refuses them), beside a real token table
// (a garbled token table makes the library end the process).
inline void write_garbage_model(const std::filesystem::path& folder, std::initializer_list<const char*> names,
                                const std::filesystem::path& tokens)
{
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(tokens, folder / tokens.filename());
    unsigned state = 12345;
    for (const char* name : names) {
        std::ofstream out(folder / name, std::ios::binary);
        for (int i = 0; i < 4096; ++i) {
            state = state * 1103515245u + 12345u;
            out.put(static_cast<char>(state >> 16));
        }
    }
}

inline std::filesystem::path crafted_models() { return std::filesystem::path(ZUVO_BINARY_DIR) / "test-models"; }
inline std::filesystem::path stream_tokens() { return crafted_models() / "stream" / "tokens.txt"; }
inline std::filesystem::path whisper_tokens() { return crafted_models() / "whisper" / "tiny.en-tokens.txt"; }

} // namespace zuvo::stt::testing
