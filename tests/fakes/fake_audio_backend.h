// FakeAudio: a scripted AudioBackend for tests of the microphone and the device list.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "audio/audio_backend.h"

namespace zuvo::audio::testing {

// Plays the audio library for a test, which sets the outcomes, hands factory() to the code under
// test, then pushes blocks or errors by hand. Backends made by the factory take their answers from
// one shared object; build_input_stream leaves the callbacks there, and the stream's start() and
// destructor flip stream_live. start() and release() signal changed to wake waiters. The object
// must be held by a shared_ptr, since factory() calls shared_from_this().
struct FakeAudio : std::enable_shared_from_this<FakeAudio> {
    std::mutex mutex;
    std::condition_variable changed;

    std::optional<StreamError> connect_error;
    std::deque<std::vector<InputDevice>> listings; // one per input_devices() call; the last one repeats
    bool list_fails = false;
    std::optional<InputDevice> default_device;
    Result<InputConfig> config = InputConfig {16'000, 1, SampleType::F32};
    std::optional<StreamError> build_error, start_error;
    std::chrono::milliseconds build_delay {0};
    bool hang_release = false; // the stream's release waits until `release()`

    // What the microphone did.
    std::vector<std::string> configs_asked, streams_built;
    StreamCallbacks callbacks;
    bool stream_live = false;
    bool released = false;

    void release()
    {
        std::lock_guard lock(mutex);
        hang_release = false;
        changed.notify_all();
    }
    // Delivers a block as the library's thread would (only while a stream lives).
    void deliver_f32(std::vector<float> s)
    {
        // The callback runs with the mutex held, so it must not destroy the stream or call a
        // method here that locks: the mutex is not recursive.
        std::lock_guard lock(mutex);
        // With hang_release set a block also passes after the destructor has cleared stream_live,
        // so a late block can arrive while the release is still waiting.
        if (stream_live || hang_release)
            callbacks.on_f32(s);
    }
    void deliver_i16(std::vector<std::int16_t> s)
    {
        std::lock_guard lock(mutex);
        if (stream_live)
            callbacks.on_i16(s);
    }
    void fail(StreamError e)
    {
        std::lock_guard lock(mutex);
        if (stream_live)
            callbacks.on_error(e);
    }
    bool wait_stream(std::chrono::milliseconds limit = std::chrono::milliseconds(2000))
    {
        std::unique_lock lock(mutex);
        // The predicate is tested first, so a stream already started returns true at once; false
        // means the limit ran out.
        return changed.wait_for(lock, limit, [&] { return stream_live; });
    }

    BackendFactory factory();
};

class FakeStream final : public InputStream {
public:
    explicit FakeStream(std::shared_ptr<FakeAudio> a) : m_audio(std::move(a)) {}
    ~FakeStream() override
    {
        std::unique_lock lock(m_audio->mutex);
        m_audio->stream_live = false;
        // The wait gives up the mutex while it blocks, which is what lets release() get in and end
        // it.
        m_audio->changed.wait(lock, [&] { return !m_audio->hang_release; });
        m_audio->released = true;
    }
    std::optional<StreamError> start() override
    {
        std::lock_guard lock(m_audio->mutex);
        if (m_audio->start_error)
            return m_audio->start_error;
        // Reached only without start_error, so a failed start leaves wait_stream() to time out.
        m_audio->stream_live = true;
        m_audio->changed.notify_all();
        return std::nullopt;
    }

private:
    std::shared_ptr<FakeAudio> m_audio;
};

class FakeBackend final : public AudioBackend {
public:
    explicit FakeBackend(std::shared_ptr<FakeAudio> a) : m_audio(std::move(a)) {}
    std::optional<StreamError> connect() override { return m_audio->connect_error; }
    Result<std::vector<InputDevice>> input_devices() override
    {
        std::lock_guard lock(m_audio->mutex);
        if (m_audio->list_fails)
            return Error("cannot list");
        if (m_audio->listings.empty())
            return std::vector<InputDevice> {};
        auto list = m_audio->listings.front();
        // With listings A and B the calls return A, B, B.
        if (m_audio->listings.size() > 1)
            m_audio->listings.pop_front();
        return list;
    }
    std::optional<InputDevice> default_input() override { return m_audio->default_device; }
    Result<InputConfig> default_input_config(const InputDevice& d) override
    {
        m_audio->configs_asked.push_back(d.name);
        return m_audio->config;
    }
    StreamOrError build_input_stream(const InputDevice& d, const InputConfig&, StreamCallbacks callbacks) override
    {
        // Slept before taking the lock, so the test can still use the fake during a slow build.
        std::this_thread::sleep_for(m_audio->build_delay);
        std::lock_guard lock(m_audio->mutex);
        if (m_audio->build_error)
            return *m_audio->build_error;
        m_audio->streams_built.push_back(d.name);
        m_audio->callbacks = std::move(callbacks);
        return std::unique_ptr<InputStream>(std::make_unique<FakeStream>(m_audio));
    }

private:
    std::shared_ptr<FakeAudio> m_audio;
};

inline BackendFactory FakeAudio::factory()
{
    // The closure shares ownership, so the fake lives as long as a factory, backend or stream that
    // came from it.
    auto self = shared_from_this();
    return [self] { return std::make_unique<FakeBackend>(self); };
}

} // namespace zuvo::audio::testing
