// Test support for the speech module: an App with the speech states, recorded events and log lines, temp folders.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_state.h"
#include "common/json.h"
#include "common/log.h"
#include "desktop/app.h"
#include "stt/final_pass_state.h"
#include "stt/stt_state.h"

namespace zuvo::stt::testing {

struct RecordedEvent {
    std::string name;
    OrderedJson payload;
};

// Keeps delivered events in order of arrival, with the payload parsed back from its text. The
// mutex lets one thread deliver while the test reads; the unnamed first argument is not recorded.
class RecordingSink final : public desktop::EventSink {
public:
    void deliver(const std::string&, const std::string& event, const std::string& payload) override
    {
        std::lock_guard lock(m_mutex);
        m_events.push_back({event, OrderedJson::parse(payload)});
    }
    // Returns a copy taken under the lock, so the caller can walk it while further events arrive.
    std::vector<RecordedEvent> events() const
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<RecordedEvent> m_events;
};

// Collects log lines for as long as it lives. The hook holds this object's address, so the
// destructor takes the hook out before the lines and mutex go; the mutex member also keeps the
// object from being copied or moved.
class LogCapture {
public:
    LogCapture()
    {
        log::set_capture([this](const std::string& line) {
            std::lock_guard lock(m_mutex);
            m_lines.push_back(line);
        });
    }
    ~LogCapture() { log::set_capture({}); }
    std::vector<std::string> lines() const
    {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }
    // Lines that contain `text`.
    std::vector<std::string> matching(const std::string& text) const
    {
        // Searches the copy that lines() returns and takes no lock itself: the mutex is not
        // recursive, so locking here as well would deadlock.
        std::vector<std::string> out;
        for (const auto& line : lines())
            if (line.find(text) != std::string::npos)
                out.push_back(line);
        return out;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// A fresh folder for one test, removed with all its contents at the end of the scope.
struct TempDir {
    std::filesystem::path path;
    TempDir()
    {
        // mkdtemp writes the unique name over the X characters in place, so it needs a writable
        // buffer.
        std::string pattern = (std::filesystem::temp_directory_path() / "zuvo-stt-XXXXXX").string();
        path = mkdtemp(pattern.data());
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

// The application with the speech states, events recorded; the data folder is a fresh temp folder.
struct SpeechApp {
    // Declared first and so destroyed last: the application and its states are gone before the
    // folder is removed.
    TempDir data;
    desktop::App app;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();

    SpeechApp()
    {
        // Set before the states are created. The variable belongs to the whole process, so two
        // SpeechApp objects alive together would both see the folder of the later one.
        setenv("ZUVO_DATA_DIR", data.path.c_str(), 1);
        app.states().manage(std::make_shared<audio::AudioState>());
        app.states().manage(std::make_shared<SttState>());
        app.states().manage(std::make_shared<FinalPassState>());
        app.set_event_sink(sink);
    }
    ~SpeechApp() { unsetenv("ZUVO_DATA_DIR"); }

    std::filesystem::path models() const { return data.path / "models"; }

    // Copies a model folder into the models folder under `id`, with its .complete marker.
    void install(const std::filesystem::path& from, const std::string& id)
    {
        auto to = models() / id;
        // With the target folder already there, copy puts the contents of the source into it, not
        // the source folder itself: from/a.onnx becomes models/id/a.onnx.
        std::filesystem::create_directories(to);
        std::filesystem::copy(from, to, std::filesystem::copy_options::recursive);
        // The temporary stream creates an empty file and closes it at once; it comes last, after
        // the model files are in place.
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

    // Puts samples in place as if they had been recorded, under the recording's own mutex,
    // replacing what was there.
    void set_recording(std::vector<float> samples)
    {
        auto recording = app.state<audio::AudioState>()->recording;
        std::lock_guard lock(recording->mutex);
        recording->samples = std::move(samples);
    }
    std::size_t recording_size() { return app.state<audio::AudioState>()->recording_size(); }
};

// ZUVO_BINARY_DIR has to be defined by the build as a string.
inline std::filesystem::path crafted_models() { return std::filesystem::path(ZUVO_BINARY_DIR) / "test-models"; }

} // namespace zuvo::stt::testing
