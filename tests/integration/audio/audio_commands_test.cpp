// Audio commands through the dispatcher: permission answers, restart, clear, device list, WAV switch.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "audio/audio_state.h"
#include "fakes/fake_audio_backend.h"
#include "support/log_capture.h"
#include "desktop/app.h"
#include "lib/dispatcher.h"
#include "support/command_caller.h"
#include "support/recording_sink.h"

namespace zuvo::audio {
namespace {

using namespace std::chrono_literals;
using testing::FakeAudio;

// Calls the audio commands by name and checks their JSON answers, the events in the recording sink
// and the samples kept in AudioState. FakeAudio stands in for the microphone: a test starts a
// session, waits for the stream, then delivers blocks or a failure as a device would. Events are
// posted rather than sent at once, so tests stop the session and run process_pending before they
// read the sink. TearDown does the same so that no event is left for the next test.
class AudioCommands : public ::testing::Test {
protected:
    std::shared_ptr<InlineExecutor> tasks = std::make_shared<InlineExecutor>();
    desktop::App app {tasks};
    std::shared_ptr<AudioState> state = std::make_shared<AudioState>();
    std::shared_ptr<FakeAudio> audio = std::make_shared<FakeAudio>();
    std::shared_ptr<test::RecordingSink> sink = std::make_shared<test::RecordingSink>();
    // Optional because it is built in SetUp, after the state and the event sink have been
    // registered with the app.
    std::optional<test::CommandCaller> commands;

    void SetUp() override
    {
        ::unsetenv("ZUVO_AUDIO_FILE");
        // Two devices share the name "Built-in" under different ids, which the device list test
        // needs to see them merged.
        audio->listings = {{{"Built-in", "b"}, {"USB Mic", "u"}, {"Built-in", "b2"}}};
        audio->default_device = InputDevice {"Built-in", "b"};
        state->backend = audio->factory();
        app.states().manage(state);
        app.set_event_sink(sink);
        commands.emplace(app, lib::command_table());
    }
    void TearDown() override
    {
        ::unsetenv("ZUVO_AUDIO_FILE");
        // Events still posted to the shared main context must not outlive this test's App.
        call("audio_stop");
        app.process_pending();
    }

    desktop::Answer call(const std::string& name)
    {
        return commands->call(name);
    }
    // Takes effect at the next audio_start, so a test can go through several permissions with one
    // state.
    void permission(platform::MicPermission p) { state->authorization = std::make_shared<platform::FixedMicAuthorization>(p); }
};

TEST_F(AudioCommands, PermissionAnswers)
{
    struct Case {
        platform::MicPermission permission;
        bool ok;
        std::string answer;
    };
    const Case cases[] = {
        {platform::MicPermission::Denied, false, R"({"kind":"permission-denied","message":"Microphone access is turned off for Zuvo. Open System Settings > Privacy & Security > Microphone and allow Zuvo."})"},
        {platform::MicPermission::Restricted, false, R"({"kind":"permission-denied","message":"Microphone access is restricted on this Mac (for example by a profile), so Zuvo cannot record."})"},
        {platform::MicPermission::NotDetermined, true, "null"},
        {platform::MicPermission::Authorized, true, "null"},
    };
    for (const auto& c : cases) {
        permission(c.permission);
        auto a = call("audio_start");
        EXPECT_EQ(a.ok, c.ok) << a.json;
        EXPECT_EQ(a.json, c.answer);
        EXPECT_EQ(state->session != nullptr, c.ok);
        // Stopping here gives the next case a fresh start. After a refused start there is no
        // session, and the answer is still null.
        EXPECT_EQ(call("audio_stop").json, "null");
    }
    EXPECT_TRUE(call("audio_stop").ok); // no session: nothing happens
    EXPECT_TRUE(call("audio_clear").ok);
}

// Digital silence can mean a blocked microphone, but that is worth an error only if the system
// could not say whether access is granted. With a known authorisation the same silence is
// accepted.
TEST_F(AudioCommands, SilenceWatchOnlyWhenTheAuthorisationIsUnknown)
{
    for (auto p : {platform::MicPermission::Unknown, platform::MicPermission::Authorized}) {
        sink->clear();
        permission(p);
        ASSERT_TRUE(call("audio_start").ok);
        ASSERT_TRUE(audio->wait_stream());
        // 31 blocks of 1,600 zeros are 49,600 samples, or 3.1 s at 16 kHz, long enough to set off
        // the silence error.
        for (int i = 0; i < 31; ++i)
            audio->deliver_f32(std::vector<float>(1'600, 0.0f));
        EXPECT_TRUE(call("audio_stop").ok);
        app.process_pending();
        EXPECT_EQ(sink->named("audio:error").size(), p == platform::MicPermission::Unknown ? 1u : 0u);
        // One level event per full 1,066 samples: 49,600 / 1,066 gives 46, and the unfinished
        // window sends nothing.
        EXPECT_EQ(sink->named("audio:level").size(), 31u * 1'600u / 1'066u);
    }
}

// A second audio_start without a stop ends the first session in full and carries its samples over;
// audio_clear is what empties the recording.
TEST_F(AudioCommands, RestartEndsTheOldSessionAndKeepsItsSamples)
{
    ASSERT_TRUE(call("audio_start").ok);
    ASSERT_TRUE(audio->wait_stream());
    auto subscriber = std::make_shared<ChunkQueue>(1'200);
    ASSERT_TRUE(state->subscribe(subscriber));
    audio->deliver_f32(std::vector<float>(2'000, 0.1f));
    ASSERT_TRUE(call("audio_start").ok);
    // The old session was stopped completely: its flushed tail is recorded and its subscriber ended.
    EXPECT_EQ(state->recording_size(), 2'000u);
    // 2,000 samples arrive as a chunk of 1,600, the flushed remainder of 400 and the End.
    ASSERT_EQ(subscriber->size(), 3u);
    subscriber->try_pop();
    subscriber->try_pop();
    EXPECT_TRUE(subscriber->try_pop()->is_end());
    ASSERT_TRUE(audio->wait_stream());
    audio->deliver_f32(std::vector<float>(1'600, 0.1f));
    ASSERT_TRUE(call("audio_stop").ok);
    // The 2,000 samples from before the restart plus the 1,600 delivered after it.
    EXPECT_EQ(state->recording_size(), 3'600u);
    // With no session running there is nothing to subscribe to, so the call refuses.
    EXPECT_FALSE(state->subscribe(std::make_shared<ChunkQueue>(1)));

    ASSERT_TRUE(call("audio_start").ok);
    ASSERT_TRUE(audio->wait_stream());
    audio->deliver_f32(std::vector<float>(100, 0.1f));
    ASSERT_TRUE(call("audio_clear").ok); // the flushed 100 samples are appended, then all is gone
    EXPECT_EQ(state->recording_size(), 0u);
}

TEST_F(AudioCommands, DeviceLostReachesThePageOnce)
{
    zuvo::test::LogCapture logs;
    ASSERT_TRUE(call("audio_start").ok);
    ASSERT_TRUE(audio->wait_stream());
    audio->fail({StreamErrorKind::DeviceNotAvailable, "Entity killed"});
    // Gives the failure time to travel through the session before the stop.
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(call("audio_stop").ok);
    app.process_pending();
    auto errors = sink->named("audio:error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].text, R"({"kind":"device-lost","message":"The microphone was disconnected or stopped working."})");
    EXPECT_TRUE(logs.has("[app_lib::audio::commands][WARN] audio error: DeviceLost"));
}

TEST_F(AudioCommands, ListsDevicesOncePerNameWithTheDefault)
{
    EXPECT_EQ(call("audio_list_devices").json, R"([{"name":"Built-in","is_default":true},{"name":"USB Mic","is_default":false}])");
    // Without a default device the list stays the same, with no entry marked.
    audio->default_device.reset();
    EXPECT_EQ(call("audio_list_devices").json, R"([{"name":"Built-in","is_default":false},{"name":"USB Mic","is_default":false}])");
    // A failed listing and, below, a failed connection both answer with an empty list instead of
    // an error.
    audio->list_fails = true;
    EXPECT_EQ(call("audio_list_devices").json, "[]");
    audio->connect_error = StreamError {StreamErrorKind::HostUnavailable, {}};
    EXPECT_EQ(call("audio_list_devices").json, "[]");
}

TEST_F(AudioCommands, TestFileReplacesTheMicrophone)
{
    auto dir = std::filesystem::temp_directory_path() / ("zuvo-audio-cmd-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    permission(platform::MicPermission::Denied); // does not matter with the file
    ::setenv("ZUVO_AUDIO_FILE", (dir / "missing.wav").c_str(), 1);
    auto a = call("audio_start");
    EXPECT_FALSE(a.ok);
    // Compares the beginning only, as the reason after the colon is left open.
    EXPECT_EQ(a.json.rfind(R"({"kind":"other","message":"cannot open WAV: )", 0), 0u) << a.json;

    // 0.25 s of 16-bit mono silence-free audio: plays out, ends by itself, stays held until stop.
    std::vector<std::uint8_t> wav {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 1, 0, 0x80, 0x3E, 0, 0, 0, 0x7D, 0, 0, 2, 0, 16, 0, 'd', 'a', 't', 'a'};
    // 4,000 mono samples of 2 bytes are 8,000 bytes, or 0x1F40, which the loop appends low byte
    // first as 40 1F 00 00.
    const std::uint32_t bytes = 4'000 * 2;
    for (int i = 0; i < 4; ++i)
        wav.push_back((bytes >> (8 * i)) & 0xFF);
    // Each sample is 0x1000 = 4,096, an eighth of full scale, so the take is not silent.
    for (int i = 0; i < 4'000; ++i) {
        wav.push_back(0x00);
        wav.push_back(0x10);
    }
    std::ofstream(dir / "take.wav", std::ios::binary).write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
    ::setenv("ZUVO_AUDIO_FILE", (dir / "take.wav").c_str(), 1);
    auto subscriber = std::make_shared<ChunkQueue>(1'200);
    ASSERT_TRUE(call("audio_start").ok);
    ASSERT_TRUE(state->subscribe(subscriber));
    // The file plays on another thread, so poll with a limit: a stalled playback then fails the
    // size check below instead of hanging the test.
    auto deadline = std::chrono::steady_clock::now() + 3s;
    while (state->recording_size() < 4'000 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(state->recording_size(), 4'000u);
    ASSERT_TRUE(call("audio_stop").ok);
    // The file running out and the later stop could each send an End; the subscriber must see one.
    std::size_t ends = 0;
    while (auto item = subscriber->try_pop())
        ends += item->is_end();
    EXPECT_EQ(ends, 1u);
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace zuvo::audio
