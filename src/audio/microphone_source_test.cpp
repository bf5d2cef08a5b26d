// Microphone source over a scripted backend: device choice, start failures, conversion, flush and the bounded stop.
#include "audio/microphone_source.h"

#include <gtest/gtest.h>

#include <cmath>

#include "audio/capture_state.h"
#include "fakes/fake_audio_backend.h"
#include "support/log_capture.h"

namespace zuvo::audio {
namespace {

using namespace std::chrono_literals;
using testing::FakeAudio;

using zuvo::test::LogCapture;

// Drives MicrophoneSource through a scripted backend, so no real device is needed. one_mic builds
// a fake with two listed devices and a working default; the tests alter what they need, start the
// source on a queue, and deliver blocks or errors as a device would. Results are read after stop,
// because the flush may add a last partial chunk. Where a thread outlives its source, the test
// polls the fake up to a deadline. The last two tests call the CaptureState functions directly,
// without a thread.
std::vector<QueueItem> drain(ChunkQueue& q)
{
    std::vector<QueueItem> items;
    while (auto i = q.try_pop())
        items.push_back(std::move(*i));
    return items;
}

// The default format equals the capture rate in mono, so samples pass through unmixed and without
// a resampler unless a test asks for another format.
std::shared_ptr<FakeAudio> one_mic(InputConfig config = {16'000, 1, SampleType::F32})
{
    auto a = std::make_shared<FakeAudio>();
    a->listings = {{{"Built-in", "b"}, {"USB Mic", "u"}}};
    a->default_device = InputDevice {"Built-in", "b"};
    a->config = config;
    return a;
}

TEST(MicrophoneSource, ChoosesTheNamedDeviceOnlyOnAnExactMatch)
{
    struct Case {
        std::optional<std::string> wanted;
        std::deque<std::vector<InputDevice>> listings;
        std::string opened;
        bool info_line;
    };
    std::vector<InputDevice> both {{"Built-in", "b"}, {"USB Mic", "u"}};
    std::vector<InputDevice> builtin_only {{"Built-in", "b"}};
    // A different letter case or a trailing space counts as another name and leads to the default
    // device with an info line; asking for no device gives the default without that line.
    const Case cases[] = {
        {std::nullopt, {both}, "Built-in", false},
        {"USB Mic", {both}, "USB Mic", false},
        {"usb mic", {both}, "Built-in", true},
        {"USB Mic ", {both}, "Built-in", true},
        {"USB Mic", {both, builtin_only}, "Built-in", true}, // gone between the two passes
    };
    for (const auto& c : cases) {
        LogCapture logs;
        auto audio = one_mic();
        audio->listings = c.listings;
        MicrophoneSource mic(c.wanted, audio->factory());
        auto q = std::make_shared<ChunkQueue>(50);
        // start returns the error, so an empty optional means that the stream is running.
        ASSERT_FALSE(mic.start(q).has_value());
        mic.stop();
        ASSERT_EQ(audio->streams_built.size(), 1u);
        EXPECT_EQ(audio->streams_built[0], c.opened) << c.wanted.value_or("-");
        EXPECT_EQ(logs.has("[app_lib::audio::mic][INFO] the chosen microphone is not connected; using the default one"), c.info_line) << c.wanted.value_or("-");
        EXPECT_TRUE(logs.has("microphone opened: 16000 Hz, 1 channel(s), F32"));
    }
}

TEST(MicrophoneSource, StartFailuresAreReportedWithTheirTexts)
{
    struct Case {
        const char* name;
        std::function<void(FakeAudio&)> setup;
        AudioErrorKind kind;
        std::string message;
    };
    // The cases follow the thread's path from connecting to starting the stream. Some texts get a
    // prefix on the way, such as "No usable microphone" for a format error.
    const Case cases[] = {
        {"no default", [](FakeAudio& a) { a.default_device.reset(); }, AudioErrorKind::NoDevice, "No microphone was found. Connect one and try again."},
        {"bad format", [](FakeAudio& a) { a.config = Error("Audio format is not linear PCM"); }, AudioErrorKind::NoDevice, "No usable microphone: Audio format is not linear PCM"},
        {"rate 0", [](FakeAudio& a) { a.config = InputConfig {0, 1, SampleType::F32}; }, AudioErrorKind::UnsupportedFormat, "resampler: sample rates must be greater than zero (input 0 Hz, output 16000 Hz)"},
        {"odd rate", [](FakeAudio& a) { a.config = InputConfig {47'999, 1, SampleType::F32}; }, AudioErrorKind::UnsupportedFormat,
            "resampler: 47999 Hz cannot be resampled to 16000 Hz: the FFT sizes would be 47999 and 16000"},
        {"no server", [](FakeAudio& a) { a.connect_error = StreamError {StreamErrorKind::HostUnavailable, {}}; }, AudioErrorKind::Other,
            "Audio error: The requested audio host is not available. The subsystem or daemon may not be installed or running."},
        {"build refused", [](FakeAudio& a) { a.build_error = StreamError {StreamErrorKind::PermissionDenied, "Access denied"}; }, AudioErrorKind::PermissionDenied, "The system denied access to the microphone."},
        {"build ignored category", [](FakeAudio& a) { a.build_error = StreamError {StreamErrorKind::Xrun, "overrun"}; }, AudioErrorKind::Other, "overrun"},
        {"start busy", [](FakeAudio& a) { a.start_error = StreamError {StreamErrorKind::DeviceBusy, {}}; }, AudioErrorKind::Other,
            "Audio error: The requested device is temporarily busy. Another application or stream may be using it."},
    };
    for (const auto& c : cases) {
        auto audio = one_mic();
        c.setup(*audio);
        MicrophoneSource mic(std::nullopt, audio->factory());
        auto q = std::make_shared<ChunkQueue>(50);
        auto error = mic.start(q);
        ASSERT_TRUE(error.has_value()) << c.name;
        EXPECT_EQ(error->kind, c.kind) << c.name;
        EXPECT_EQ(error->message, c.message) << c.name;
        // A failed start is returned to the caller and must not also appear as an error item in
        // the queue.
        EXPECT_EQ(q->size(), 0u) << c.name;
        // After a failed start there is no run to stop, so this has to return without effect.
        mic.stop();
    }
}

TEST(MicrophoneSource, SlowStartTimesOutAndTheLateThreadStopsByItself)
{
    auto audio = one_mic();
    // Building takes 300 ms against a start wait of 100 ms, so start gives up while the thread is
    // still opening the stream.
    audio->build_delay = 300ms;
    auto q = std::make_shared<ChunkQueue>(50);
    {
        MicrophoneSource mic(std::nullopt, audio->factory(), {100ms, 2000ms});
        auto error = mic.start(q);
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(dump(error->to_json()), R"({"kind":"other","message":"The microphone did not start in time."})");
        mic.stop();
    }
    // The detached thread comes up, finds its stop channel closed and releases its stream.
    auto deadline = std::chrono::steady_clock::now() + 2s;
    // The detached thread cannot be joined, so its stream's release is polled for up to 2 seconds;
    // the shared fake keeps the flag readable after the source is gone.
    while (!audio->released && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(audio->released);
}

TEST(MicrophoneSource, SixteenKilohertzMonoPassesSlicesAndFlushesTheRest)
{
    auto audio = one_mic();
    MicrophoneSource mic(std::nullopt, audio->factory());
    auto q = std::make_shared<ChunkQueue>(50);
    ASSERT_FALSE(mic.start(q).has_value());
    EXPECT_FALSE(mic.start(q).has_value()); // already running: nothing new
    EXPECT_EQ(audio->streams_built.size(), 1u);
    // The rising ramp gives each sample its own value, so the comparison at the end would reveal a
    // lost, repeated or swapped piece. 4,000 samples make two chunks of 1,600 and a rest of 800.
    std::vector<float> input(4'000);
    for (std::size_t i = 0; i < input.size(); ++i)
        input[i] = static_cast<float>(i) / 4000.0f;
    // 1,000 samples are too few for a chunk; they wait in pending and join the next 3,000, so the
    // first chunk spans both deliveries.
    audio->deliver_f32({input.begin(), input.begin() + 1'000});
    audio->deliver_f32({input.begin() + 1'000, input.end()});
    mic.stop();
    auto items = drain(*q);
    ASSERT_EQ(items.size(), 3u);
    std::vector<float> joined;
    for (auto& item : items) {
        ASSERT_TRUE(item.is_audio());
        joined.insert(joined.end(), item.samples().begin(), item.samples().end());
    }
    EXPECT_EQ(items[0].samples().size(), 1'600u);
    EXPECT_EQ(items[1].samples().size(), 1'600u);
    EXPECT_EQ(items[2].samples().size(), 800u);
    // Exact equality is right here because mono input at the capture rate is copied and never
    // recalculated.
    EXPECT_EQ(joined, input);
}

TEST(MicrophoneSource, StereoSixteenBitIsMixedConvertedAndResampled)
{
    auto audio = one_mic({48'000, 2, SampleType::I16});
    MicrophoneSource mic(std::nullopt, audio->factory());
    auto q = std::make_shared<ChunkQueue>(50);
    ASSERT_FALSE(mic.start(q).has_value());
    // One second of a 440 Hz tone at half scale, left and right equal, in 10 ms blocks.
    for (int block = 0; block < 100; ++block) {
        // 10 ms at 48,000 Hz is 480 frames, which makes 960 values in two channels.
        std::vector<std::int16_t> frames(960);
        for (int f = 0; f < 480; ++f) {
            // Time runs on across blocks, so the tone has no jumps at their borders that would
            // disturb the level measured below.
            double t = (block * 480 + f) / 48'000.0;
            auto v = static_cast<std::int16_t>(std::lround(16'384 * std::sin(2 * M_PI * 440 * t)));
            frames[2 * f] = frames[2 * f + 1] = v;
        }
        audio->deliver_i16(frames);
    }
    mic.stop();
    auto items = drain(*q);
    std::size_t total = 0;
    double sum = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        ASSERT_TRUE(items[i].is_audio());
        // Only the last item, which comes from the flush, may be shorter than a full chunk.
        if (i + 1 < items.size()) {
            EXPECT_EQ(items[i].samples().size(), 1'600u);
        }
        for (float x : items[i].samples())
            sum += double(x) * x;
        total += items[i].samples().size();
    }
    // 50 whole blocks: 149 FFT units of 107 outputs, less the 53 of the delay; the resampler keeps
    // the 171 samples that do not fill a unit.
    EXPECT_EQ(total, 149u * 107u - 53u);
    // 16,384 scales to 0.5 and averaging two equal channels keeps it, so the root mean square of
    // the sine should be 0.5 / √2, about 0.354. Forgetting to divide by the channel count would
    // double it.
    EXPECT_NEAR(std::sqrt(sum / double(total)), 0.5 / std::sqrt(2.0), 0.01);
}

TEST(MicrophoneSource, StreamErrorsDuringRecording)
{
    auto audio = one_mic();
    MicrophoneSource mic(std::nullopt, audio->factory());
    auto q = std::make_shared<ChunkQueue>(50);
    ASSERT_FALSE(mic.start(q).has_value());
    // Route changes and overruns have no mapped error, so recording goes on and the queue stays
    // empty.
    audio->fail({StreamErrorKind::RouteChanged, {}});
    audio->fail({StreamErrorKind::Xrun, {}});
    EXPECT_EQ(q->size(), 0u);
    audio->fail({StreamErrorKind::DeviceNotAvailable, "Entity killed"});
    // Exactly one full chunk, so it is queued at once behind the error and leaves nothing for the
    // flush.
    audio->deliver_f32(std::vector<float>(1'600, 0.25f));
    mic.stop();
    auto items = drain(*q);
    ASSERT_EQ(items.size(), 2u);
    ASSERT_TRUE(items[0].is_error());
    EXPECT_EQ(dump(items[0].audio_error().to_json()), R"({"kind":"device-lost","message":"The microphone was disconnected or stopped working."})");
    EXPECT_TRUE(items[1].is_audio()); // the stream keeps delivering until stop
}

TEST(MicrophoneSource, StopBeforeAnyBlockPushesNothing)
{
    // The 48,000 Hz rate matters: with a resampler present, a flush that padded an empty buffer
    // would push silence.
    auto audio = one_mic({48'000, 2, SampleType::F32});
    MicrophoneSource mic(std::nullopt, audio->factory());
    auto q = std::make_shared<ChunkQueue>(50);
    ASSERT_FALSE(mic.start(q).has_value());
    mic.stop();
    // The second call checks that stop can be repeated.
    mic.stop();
    EXPECT_EQ(q->size(), 0u);
}

TEST(MicrophoneSource, StopIsBoundedWhenTheStreamNeverGoesAway)
{
    LogCapture logs;
    auto audio = one_mic();
    audio->hang_release = true;
    auto q = std::make_shared<ChunkQueue>(50);
    {
        // The fake holds on to the stream when it is released, so the thread cannot reach its
        // flush within the 200 ms stop wait and stop has to leave it behind.
        MicrophoneSource mic(std::nullopt, audio->factory(), {5000ms, 200ms});
        ASSERT_FALSE(mic.start(q).has_value());
        audio->deliver_f32(std::vector<float>(2'000, 0.1f)); // one chunk out, 400 samples pending
        auto t0 = std::chrono::steady_clock::now();
        mic.stop();
        auto took = std::chrono::steady_clock::now() - t0;
        // Slightly under 200 ms to allow for timer tolerance; the upper limit proves that stop did
        // not wait for the stream.
        EXPECT_GE(took, 190ms);
        EXPECT_LT(took, 1500ms);
    }
    EXPECT_TRUE(logs.has("[app_lib::audio::mic][WARN] the microphone did not stop within 200 ms; the end of this recording is lost"));
    // The source is already destroyed here. The thread left behind still holds Run and the queue,
    // which keeps the raw pointers in the callbacks valid.
    audio->deliver_f32(std::vector<float>(3'200, 0.1f)); // a late callback pushes nothing
    audio->release();                                    // the thread ends without its flush
    auto deadline = std::chrono::steady_clock::now() + 2s;
    while (!audio->released && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    // The stream's release comes before the thread's check of the closed gate, so this gives the
    // thread time to pass it before the items are counted.
    std::this_thread::sleep_for(20ms);
    auto items = drain(*q);
    // Only the chunk completed before stop remains; the 400 pending samples are lost and the late
    // 3,200 were refused.
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].samples().size(), 1'600u);
}

TEST(CaptureState, MixesFramesAndConvertsSixteenBit)
{
    auto state = std::move(CaptureState::create(16'000, 2)).value();
    ChunkQueue q(50);
    process_input_block(state, std::vector<float> {1, 3, 2, 4, 5, 7, 9}, q); // 7 samples: 3 frames
    // The frames average to (1+3)/2, (2+4)/2 and (5+7)/2; the lone 9 has no partner and is
    // dropped.
    EXPECT_EQ(state.pending, (std::vector<float> {2, 3, 6}));
    auto converted = i16_to_f32(std::vector<std::int16_t> {-32'768, 16'384, 32'767});
    EXPECT_EQ(converted[0], -1.0f);
    EXPECT_EQ(converted[1], 0.5f);
    EXPECT_EQ(converted[2], 32'767.0f / 32'768.0f);
    // Zero channels does not make creation fail at this rate; the blocks simply yield no samples.
    auto none = std::move(CaptureState::create(16'000, 0)).value();
    process_input_block(none, std::vector<float> {1, 2}, q);
    EXPECT_TRUE(none.pending.empty());
}

TEST(CaptureState, FortyEightKilohertzSkipsTheDelayOnce)
{
    auto state = std::move(CaptureState::create(48'000, 1)).value();
    EXPECT_EQ(state.skip, 53u);
    ChunkQueue q(50);
    process_input_block(state, std::vector<float>(960, 0.0f), q);
    // 960 samples make two FFT units of 107 outputs; the first 53 are the delay.
    EXPECT_EQ(state.pending.size(), 2u * 107u - 53u);
    EXPECT_EQ(state.skip, 0u);
    // The 960 samples are exactly one resampler block. Whatever does not fill an FFT unit is kept
    // inside the resampler, not in this buffer.
    EXPECT_EQ(state.resampler_input.size(), 0u);
}

} // namespace
} // namespace zuvo::audio
