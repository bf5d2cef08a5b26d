// Recording session: level windows across chunks, the silence rule, errors to subscribers, drain before End.
#include "audio/recording_session.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "support/log_capture.h"

namespace zuvo::audio {
namespace {

// Checks the session loop by queueing chunks and then looking at what reached the events, the
// recording and the subscribers. Most tests run the session on their own thread, with the stop
// flag set beforehand or with an error or end item in the queue, so it returns by itself. Only the
// late-subscriber test needs a second thread.
struct Events final : AudioEvents {
    std::mutex mutex;
    std::vector<float> levels;
    std::vector<AudioError> errors;
    void level(float rms) override { std::lock_guard l(mutex); levels.push_back(rms); }
    void error(const AudioError& e) override { std::lock_guard l(mutex); errors.push_back(e); }
};

// Holds one set of shared parts per test. Tests fill `capture` first and read the other members
// once the session has returned.
struct Harness {
    std::shared_ptr<ChunkQueue> capture = std::make_shared<ChunkQueue>(50);
    std::shared_ptr<Recording> recording = std::make_shared<Recording>();
    std::shared_ptr<Events> events = std::make_shared<Events>();
    std::shared_ptr<Subscribers> subscribers = std::make_shared<Subscribers>();
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);

    // Runs the session over what is queued, then stops it as stop_audio_session does.
    void run(bool silence_watch)
    {
        // Setting the flag first is enough: the session consults it only after a pop brings
        // nothing, so everything already queued is handled before it ends.
        stop->store(true);
        run_audio_session({capture, recording, events, subscribers, stop, silence_watch});
    }
};

// At the default length, 30 chunks make up the 48,000 samples of the silence rule.
std::vector<float> chunk(float value, std::size_t n = 1'600) { return std::vector<float>(n, value); }

// Chunk borders fall inside windows here, so the test fails if the running sum is reset with each
// chunk.
TEST(RecordingSession, LevelWindowsRunAcrossChunks)
{
    Harness h;
    std::vector<float> first(1'600), second(1'600, 0.0f);
    for (std::size_t i = 0; i < first.size(); ++i)
        first[i] = i < 1'066 ? 0.5f : 1.0f;
    h.capture->push(QueueItem::audio(first));
    h.capture->push(QueueItem::audio(second));
    h.capture->push(QueueItem::audio(chunk(0.5f, 3'200)));
    h.run(false);
    // 6,400 samples make six windows of 1,066; the rest waits for more audio.
    ASSERT_EQ(h.events->levels.size(), 6u);
    EXPECT_FLOAT_EQ(h.events->levels[0], 0.5f);
    // The second window: the first chunk's last 534 samples at 1.0, then 532 zeros.
    EXPECT_FLOAT_EQ(h.events->levels[1], static_cast<float>(std::sqrt(534.0 / 1'066.0)));
    EXPECT_FLOAT_EQ(h.events->levels[2], 0.0f);
    // Index 3 is left out on purpose of this check: that window starts at sample 3,198 and so
    // takes in the last 2 zeros, which puts it just under 0.5. Index 4 lies wholly in the 0.5
    // chunk.
    EXPECT_FLOAT_EQ(h.events->levels[4], 0.5f);
    EXPECT_EQ(h.recording->samples.size(), 6'400u);
    EXPECT_EQ(level_payload(0.1f), R"({"rms":0.1})");
    EXPECT_EQ(level_payload(NAN), R"({"rms":null})");
}

// Each case feeds 40 chunks, 64,000 samples, so ten more silent chunks follow the point where the
// rule fires. A second error would show up in the count.
TEST(RecordingSession, SilenceRuleFiresOnceAfterThreeSilentSeconds)
{
    struct Case {
        const char* name;
        bool watch;
        std::size_t loud_at; // sample index within the first 48,000 given `loud`, or none
        float loud;
        std::size_t expected_errors;
    };
    const std::size_t none = SIZE_MAX;
    const Case cases[] = {
        {"all zero", true, none, 0.0f, 1},
        {"one tiny sound", true, 47'999, 2e-6f, 0},
        {"exactly the threshold", true, 100, 1e-6f, 1},
        {"watch off", false, none, 0.0f, 0},
    };
    for (const auto& c : cases) {
        Harness h;
        for (std::size_t i = 0; i < 40; ++i) {
            auto samples = chunk(0.0f);
            if (c.loud_at != none && c.loud_at / 1'600 == i)
                samples[c.loud_at % 1'600] = c.loud;
            h.capture->push(QueueItem::audio(samples));
        }
        h.run(c.watch);
        ASSERT_EQ(h.events->errors.size(), c.expected_errors) << c.name;
        if (c.expected_errors) {
            EXPECT_EQ(dump(h.events->errors[0].to_json()),
                R"({"kind":"probable-permission-denied","message":"No sound was heard for 3 seconds. Zuvo probably does not have microphone permission (or the microphone is muted). Check your system's microphone privacy settings."})")
                << c.name;
        }
    }
}

TEST(RecordingSession, ErrorGoesToEverySubscriberAndEndsTheSession)
{
    Harness h;
    auto a = std::make_shared<ChunkQueue>(1'200), b = std::make_shared<ChunkQueue>(1'200);
    h.subscribers->add(a);
    h.subscribers->add(b);
    h.capture->push(QueueItem::audio(chunk(0.1f)));
    h.capture->push(QueueItem::error({AudioErrorKind::DeviceLost, "The microphone was disconnected or stopped working."}));
    // Queued behind the error to show that the session stops there; the last check finds this
    // chunk still in the queue.
    h.capture->push(QueueItem::audio(chunk(0.1f)));
    run_audio_session({h.capture, h.recording, h.events, h.subscribers, h.stop, false}); // no stop needed
    ASSERT_EQ(h.events->errors.size(), 1u);
    for (auto& q : {a, b}) {
        // One audio chunk and the error: no separate end item follows, since the error is itself
        // the last item.
        ASSERT_EQ(q->size(), 2u);
        EXPECT_TRUE(q->try_pop()->is_audio());
        auto e = q->try_pop();
        ASSERT_TRUE(e->is_error());
        EXPECT_EQ(e->audio_error().kind, AudioErrorKind::DeviceLost);
    }
    EXPECT_EQ(h.capture->size(), 1u); // left where it was
}

TEST(RecordingSession, StopDrainsTheCaptureQueueBeforeEnd)
{
    zuvo::test::LogCapture logs;
    Harness h;
    auto sub = std::make_shared<ChunkQueue>(1'200);
    h.subscribers->add(sub);
    for (int i = 0; i < 20; ++i)
        h.capture->push(QueueItem::audio(chunk(0.25f)));
    h.run(false);
    EXPECT_EQ(h.recording->samples.size(), 32'000u);
    // The 20 chunks plus the end item that the stop produces.
    ASSERT_EQ(sub->size(), 21u);
    for (int i = 0; i < 20; ++i)
        EXPECT_TRUE(sub->try_pop()->is_audio());
    EXPECT_TRUE(sub->try_pop()->is_end());
    auto lines = logs.lines();
    ASSERT_FALSE(lines.empty());
    // 30 updates because 32,000 samples hold 30 full windows of 1,066, which is 31,980.
    EXPECT_NE(lines.back().find("[app_lib::audio::session][INFO] audio session ended: 32000 samples recorded, 30 level updates, 0 chunks dropped"), std::string::npos) << lines.back();
}

TEST(RecordingSession, EndFromTheSourceIsPassedOnWithoutAStop)
{
    Harness h;
    auto sub = std::make_shared<ChunkQueue>(1'200);
    h.subscribers->add(sub);
    // 800 samples don't fill a level window, yet the chunk is still passed on to the subscriber.
    h.capture->push(QueueItem::audio(chunk(0.25f, 800)));
    h.capture->push(QueueItem::end());
    run_audio_session({h.capture, h.recording, h.events, h.subscribers, h.stop, false});
    EXPECT_EQ(sub->size(), 2u);
}

TEST(RecordingSession, ASubscriberThatJoinsWhileTheSessionRunsGetsOnlyWhatComesAfter)
{
    Harness h;
    auto early = std::make_shared<ChunkQueue>(1'200), late = std::make_shared<ChunkQueue>(1'200);
    h.subscribers->add(early);
    std::thread session([&h] { run_audio_session({h.capture, h.recording, h.events, h.subscribers, h.stop, false}); });
    h.capture->push(QueueItem::audio(chunk(0.25f)));
    // Polls for up to about five seconds until the session has handed on the first chunk. Without
    // this wait the second subscriber might join before that chunk was broadcast and receive it
    // too.
    for (int i = 0; i < 5000 && early->size() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(early->size(), 1u) << "the first chunk was fanned out";
    h.subscribers->add(late);
    h.capture->push(QueueItem::audio(chunk(0.5f)));
    h.capture->push(QueueItem::end());
    // After the join nothing writes to the queues any more, so their sizes are final.
    session.join();
    ASSERT_EQ(early->size(), 3u);
    ASSERT_EQ(late->size(), 2u) << "the chunk before it joined is not replayed";
    auto second = late->try_pop();
    ASSERT_TRUE(second->is_audio());
    EXPECT_FLOAT_EQ(second->samples()[0], 0.5f);
    EXPECT_TRUE(late->try_pop()->is_end());
}

} // namespace
} // namespace zuvo::audio
