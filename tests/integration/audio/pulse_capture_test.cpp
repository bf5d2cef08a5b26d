// Real capture: a private PulseAudio with a pipe source fed with espeak-ng speech at 48 kHz stereo, real time.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <fstream>
#include <thread>

#include "audio/audio_commands.h"
#include "audio/audio_state.h"
#include "support/log_capture.h"
#include "desktop/app.h"
#include "common/format.h"
#include "lib/dispatcher.h"
#include "support/command_caller.h"
#include "support/recording_sink.h"
#include "support/temp_dir.h"
#include "platform/mic_permission.h"
#include "settings/settings.h"

// Runs the real capture code against a private PulseAudio server whose microphone is a named pipe.
// SetUp writes the server's script into a temporary folder, spawns the server and waits until it
// answers. A typical test makes speech with espeak-ng and sox, starts recording through the
// dispatcher, subscribes, feeds the pipe at real-time pace from a thread, stops and collects the
// chunks. Since resampling changes the samples, takes are judged by length and RMS loudness
// against the source. TearDown stops the recording before it ends the server.
extern char** environ;

namespace zuvo::audio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Returns 0 when the shell command succeeded. Commands inherit this process's environment, so
// after SetUp has set PULSE_SERVER, pactl talks to the private server.
int run(const std::string& command) { return std::system(command.c_str()); }

// Member order matters: `dir` refers into `folder`, which therefore comes first and is destroyed
// last, after the app and the state.
class PulseCapture : public ::testing::Test {
protected:
    test::TempDir folder {"pulse"};
    const fs::path& dir = folder.path;
    // -1 means there is no server to end. A test that ends the server itself has to put -1 back,
    // or TearDown would signal and wait for a process id that is already reaped.
    pid_t server = -1;
    std::string pulse_server;

    void SetUp() override
    {
        ::signal(SIGPIPE, SIG_IGN); // the pipe's reader goes away when its source is unloaded
        // The temporary stream closes at the end of this statement, so the script is complete on
        // disk before the server is spawned.
        std::ofstream(dir / "server.pa") << "load-module module-native-protocol-unix socket=" << (dir / "native").string() << " auth-anonymous=1\n"
                                         << "load-module module-pipe-source source_name=zuvo_test_mic file=" << (dir / "mic.fifo").string()
                                         << " format=s16le rate=48000 channels=2 source_properties=device.description=ZuvoTestMic\n"
                                         << "set-default-source zuvo_test_mic\n";
        // No D-Bus, no autospawn, no shared memory; root is allowed outside system mode with these flags.
        std::string home = "HOME=" + dir.string(), runtime = "XDG_RUNTIME_DIR=" + dir.string();
        // The server gets just these four variables. HOME and the runtime folder lie in the test's
        // folder, which keeps it away from the user's own PulseAudio files.
        std::vector<std::string> env_s {home, runtime, "PATH=/usr/bin:/bin", "DBUS_SESSION_BUS_ADDRESS=disabled:"};
        std::vector<char*> env;
        // posix_spawnp wants a null-terminated array of mutable char pointers. They point into
        // env_s, which must therefore not change or go away before the spawn; args and args_s work
        // the same way.
        for (auto& e : env_s)
            env.push_back(e.data());
        env.push_back(nullptr);
        std::string script = (dir / "server.pa").string();
        // With -n the default script is skipped and just ours is loaded. The idle time of -1 keeps
        // the server up while no client is connected.
        std::vector<std::string> args_s {"pulseaudio", "-n", "-F", script, "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--disable-shm=yes", "--log-target=file:" + (dir / "server.log").string()};
        std::vector<char*> args;
        for (auto& a : args_s)
            args.push_back(a.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
        int spawned = ::posix_spawnp(&server, "pulseaudio", &files, nullptr, args.data(), env.data());
        posix_spawn_file_actions_destroy(&files);
        // posix_spawnp returns the error number itself. Success says that a process was started,
        // not that it is listening yet, hence the polling below.
        ASSERT_EQ(spawned, 0);
        pulse_server = "unix:" + (dir / "native").string();
        ::setenv("PULSE_SERVER", pulse_server.c_str(), 1);
        ::unsetenv("ZUVO_AUDIO_FILE");
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (run("pactl info >/dev/null 2>&1") != 0) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the private PulseAudio did not come up";
            std::this_thread::sleep_for(50ms);
        }
    }

    // GoogleTest runs this even after a failed ASSERT in SetUp, so it copes with a half-made
    // fixture. `commands` is checked first because call() would otherwise create it just to stop
    // nothing. The server goes last, so the stop still has a live connection, and waitpid leaves
    // no zombie behind.
    void TearDown() override
    {
        // Events still posted to the shared main context must not outlive this test's App.
        if (commands)
            call("audio_stop");
        app.process_pending();
        if (server > 0) {
            ::kill(server, SIGTERM);
            ::waitpid(server, nullptr, 0);
        }
    }

    // The test sentence as raw samples in the sox output format `format` (for example
    // "-r 48000 -c 2 -b 16 -e signed-integer").
    std::vector<char> speech_raw(const std::string& format)
    {
        auto wav = dir / "speech.wav", raw = dir / "speech.raw";
        // The sentence is spoken once per test, as each test has its own folder; the raw file is
        // written anew for each requested format.
        if (!fs::exists(wav)) {
            EXPECT_EQ(run("espeak-ng -w " + wav.string() + " 'Zuvo turns unfiltered speech into a clean prompt for a language model.'"), 0);
        }
        EXPECT_EQ(run("sox " + wav.string() + " " + format + " -t raw " + raw.string()), 0);
        std::ifstream in(raw, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // 48 kHz stereo 16-bit speech; its mono RMS goes to `rms`.
    std::vector<std::int16_t> speech(double* rms)
    {
        auto bytes = speech_raw("-r 48000 -c 2 -b 16 -e signed-integer");
        std::vector<std::int16_t> samples(bytes.size() / 2);
        std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
        double sum = 0;
        // Steps over left and right pairs. Their mean divided by 32,768 lies between -1 and 1, the
        // scale of the captured floats: 8,192 on both channels gives 0.25.
        for (std::size_t i = 0; i + 1 < samples.size(); i += 2) {
            double m = (samples[i] + samples[i + 1]) / 2.0 / 32'768.0;
            sum += m * m;
        }
        *rms = std::sqrt(sum / double(samples.size() / 2));
        return samples;
    }

    // Writes `bytes` into the pipe `fifo` in blocks of 10 ms (`block` bytes) at the pace of real time.
    std::jthread feed(std::vector<char> bytes, std::size_t block, fs::path fifo)
    {
        // The returned jthread stops and joins in its destructor, so a caller has to keep it or
        // join it; dropping the result at once would cut the speech short.
        return std::jthread([bytes = std::move(bytes), block, fifo](std::stop_token stop) {
            // Opening a FIFO for writing waits until it has a reader, here the pipe source.
            int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0)
                return;
            auto next = std::chrono::steady_clock::now();
            for (std::size_t at = 0; at < bytes.size() && !stop.stop_requested(); at += block) {
                std::size_t n = std::min(block, bytes.size() - at);
                // With SIGPIPE ignored, writing to a pipe without a reader fails here and ends the
                // loop instead of killing the test process.
                if (::write(fd, bytes.data() + at, n) < 0)
                    break;
                // Counting on from the previous due time, not from now, keeps delays from adding
                // up: after a late write the following sleeps are shorter until the pace is
                // regained.
                next += 10ms;
                std::this_thread::sleep_until(next);
            }
            ::close(fd);
        });
    }
    std::jthread feed(const std::vector<std::int16_t>& samples)
    {
        std::vector<char> bytes(samples.size() * 2);
        std::memcpy(bytes.data(), samples.data(), bytes.size());
        // 10 ms at 48 kHz are 480 frames; with 2 channels of 2 bytes that makes 1,920 bytes.
        return feed(std::move(bytes), 960 * 2, dir / "mic.fifo");
    }

    // What a subscriber received: chunk sizes and samples up to the End, which must come.
    struct Take {
        std::vector<std::size_t> sizes;
        std::vector<float> audio;
        // Same scale as the value from speech(), so the two can be compared. An empty take gives
        // NaN, which no EXPECT_NEAR accepts.
        double rms() const
        {
            double sum = 0;
            for (float x : audio)
                sum += double(x) * x;
            return std::sqrt(sum / double(audio.size()));
        }
    };
    // Drains the queue without waiting, so it belongs after audio_stop, when the End is already
    // queued. An error item fails the test and ends the loop early.
    static Take collect(ChunkQueue& subscriber)
    {
        Take take;
        bool ended = false;
        while (auto item = subscriber.try_pop()) {
            if (item->is_error()) {
                ADD_FAILURE() << "audio error: " << item->audio_error().message;
                break;
            }
            if (item->is_end()) {
                ended = true;
                break;
            }
            take.sizes.push_back(item->samples().size());
            take.audio.insert(take.audio.end(), item->samples().begin(), item->samples().end());
        }
        EXPECT_TRUE(ended);
        EXPECT_GT(take.sizes.size(), 10u);
        // Leaves out the last chunk, which is the flushed remainder and may be shorter. The others
        // must hold 1,600 samples, 100 ms at 16 kHz.
        for (std::size_t i = 0; i + 1 < take.sizes.size(); ++i)
            EXPECT_EQ(take.sizes[i], 1'600u) << "chunk " << i;
        return take;
    }

    // Records the test sentence through a new mono pipe source (the default from then on) of `bits`-bit
    // integers in `format` at `rate`, and checks the take against the sentence.
    void record_mono_source(const std::string& name, const std::string& description, const std::string& format, int rate, int bits)
    {
        auto fifo = dir / (name + ".fifo");
        ASSERT_EQ(run(zuvo::format("pactl load-module module-pipe-source source_name={} file={} format={} rate={} channels=1 "
                                   "source_properties=device.description={} >/dev/null", name, fifo.string(), format, rate, description)), 0);
        // No microphone is set in the settings here, so audio_start follows the server's default.
        ASSERT_EQ(run("pactl set-default-source " + name), 0);
        double source_rms = 0;
        // Called for the loudness alone: the stereo version's mono mix is the reference that the
        // mono take is measured against.
        speech(&source_rms);
        auto bytes = speech_raw(zuvo::format("-r {} -c 1 -b {} -e signed-integer", rate, bits));
        const std::size_t sample_bytes = static_cast<std::size_t>(bits / 8);
        // Length of the fed audio. For example 705,600 bytes of 32-bit samples at 44,100 Hz are
        // 176,400 samples, or 4 s.
        const double seconds = double(bytes.size()) / double(sample_bytes) / rate;
        ASSERT_EQ(call("audio_start").json, "null");
        auto subscriber = std::make_shared<ChunkQueue>(1'200);
        ASSERT_TRUE(state->subscribe(subscriber));
        // 441 samples are 10 ms at 44.1 kHz, and very nearly that at 44,056 Hz. The join returns
        // when the whole sentence has been written.
        feed(std::move(bytes), 441 * sample_bytes, fifo).join();
        // Lets the audio still buffered in the server reach the recording before the stop.
        std::this_thread::sleep_for(150ms);
        ASSERT_EQ(call("audio_stop").json, "null");
        auto take = collect(*subscriber);
        // For 4 s of speech the take must lie between 60,800 and 72,000 samples: 5 % may be
        // missing, and half a second may be added.
        EXPECT_GT(double(take.audio.size()), seconds * 16'000 * 0.95);
        EXPECT_LT(double(take.audio.size()), (seconds + 0.5) * 16'000);
        EXPECT_NEAR(take.rms(), source_rms, source_rms * 0.2) << "source " << source_rms;
    }

    std::shared_ptr<InlineExecutor> tasks = std::make_shared<InlineExecutor>();
    desktop::App app {tasks};
    std::shared_ptr<AudioState> state = std::make_shared<AudioState>();
    std::shared_ptr<test::RecordingSink> sink = std::make_shared<test::RecordingSink>();
    std::optional<test::CommandCaller> commands;

    // The first call registers the state and the sink and builds the caller. Tests that do not use
    // commands leave `commands` empty, which TearDown relies on.
    desktop::Answer call(const std::string& name)
    {
        if (!commands) {
            app.states().manage(state);
            app.set_event_sink(sink);
            commands.emplace(app, lib::command_table());
        }
        return commands->call(name);
    }
};

TEST_F(PulseCapture, SpeechArrivesAsExactChunksAtSixteenKilohertz)
{
    EXPECT_EQ(call("audio_list_devices").json, R"([{"name":"ZuvoTestMic","is_default":true}])");
    double source_rms = 0;
    auto samples = speech(&source_rms);
    // More than one second of stereo, so that the length and loudness checks below have something
    // to measure.
    ASSERT_GT(samples.size(), 48'000u * 2);
    ASSERT_EQ(call("audio_start").json, "null");
    auto subscriber = std::make_shared<ChunkQueue>(1'200);
    ASSERT_TRUE(state->subscribe(subscriber));
    feed(samples).join();
    std::this_thread::sleep_for(150ms);
    ASSERT_EQ(call("audio_stop").json, "null");
    app.process_pending();

    auto take = collect(*subscriber);
    const auto& audio = take.audio;
    // The recording and the subscriber are fed the same samples, so their counts must be equal,
    // flushed remainder included.
    EXPECT_EQ(state->recording_size(), audio.size());
    // The speech at a third of the rate, plus the stop's 150 ms of silence at most.
    double expected = samples.size() / 2 / 3.0;
    // Worked through: 384,000 values are 192,000 frames and 64,000 samples at 16 kHz, so between
    // 60,800 and 72,000 pass.
    EXPECT_GT(double(audio.size()), expected * 0.95);
    EXPECT_LT(double(audio.size()), expected + 16'000 * 0.5);
    EXPECT_NEAR(take.rms(), source_rms, source_rms * 0.2) << "source " << source_rms;
    std::size_t levels = 0, loud = 0;
    for (auto& level : sink->named("audio:level")) {
        ++levels;
        auto rms = parse_json(level.text)->at("rms").get<double>();
        EXPECT_LT(rms, 1.0);
        loud += rms > 0.01;
    }
    // Windows of 1,066 samples, rounded down: a take of 64,000 samples has 60 level events.
    EXPECT_EQ(levels, audio.size() / 1'066);
    // Speech has pauses, so a quarter of the windows above 0.01 is enough to show that the levels
    // follow the sound.
    EXPECT_GT(loud, levels / 4);
}

// The microphone pulled out during a take, then (plugged in again) the sound server ending under the
// next take: each is one audio:error in the same plain words, with the library's own words logged.
TEST_F(PulseCapture, AMicrophoneUnpluggedOrItsServerGoneMidTakeIsOneDeviceLostInPlainWords)
{
    // `cause` is the sound library's wording. It is expected in the log line, while the page gets
    // the same plain message for both ways.
    struct Way {
        const char* what;
        std::function<void()> pull;
        const char* cause;
    };
    // The order counts: the source can be loaded again after the first way, but nothing brings the
    // server back after the second.
    const Way ways[] = {
        {"the source unloaded", [] { ASSERT_EQ(run("pactl unload-module module-pipe-source"), 0); }, "Entity killed"},
        {"the sound server ended", [this] {
             ::kill(server, SIGTERM);
             ::waitpid(server, nullptr, 0);
             // Tells both the reload at the end of the loop and TearDown that this server is gone
             // and already reaped.
             server = -1;
         }, "Connection terminated"},
    };
    double rms = 0;
    auto samples = speech(&rms);
    // The sink is not cleared between the ways, so its error count grows by one each time.
    std::size_t errors_before = 0;
    for (const auto& way : ways) {
        SCOPED_TRACE(way.what);
        test::LogCapture logs;
        ASSERT_EQ(call("audio_start").json, "null");
        auto subscriber = std::make_shared<ChunkQueue>(1'200);
        ASSERT_TRUE(state->subscribe(subscriber));
        // Still writing when the source is pulled, so the loss falls in the middle of a take.
        auto feeder = feed(samples);
        std::this_thread::sleep_for(500ms);
        way.pull();
        // The session ends on the error by itself; the stop then finds nothing more to pass on.
        std::optional<QueueItem> last;
        auto deadline = std::chrono::steady_clock::now() + 10s;
        // Audio chunks queued before the failure are popped and dropped until the error item turns
        // up. An empty pop just goes round again, up to the deadline.
        while (!(last && last->is_error()) && std::chrono::steady_clock::now() < deadline) {
            if (auto item = subscriber->pop_timeout())
                last = std::move(item);
        }
        // Asks the feeder to give up the rest of the sentence; its destructor joins it at the end
        // of this round.
        feeder.request_stop();
        ASSERT_EQ(call("audio_stop").json, "null");
        app.process_pending();
        auto errors = sink->named("audio:error");
        ASSERT_EQ(errors.size(), errors_before + 1);
        errors_before = errors.size();
        EXPECT_EQ(errors.back().text, R"({"kind":"device-lost","message":"The microphone was disconnected or stopped working."})");
        ASSERT_TRUE(last.has_value());
        EXPECT_TRUE(last->is_error());
        // The error is the last item. The later stop adds no End behind it.
        EXPECT_EQ(subscriber->size(), 0u);
        auto warned = logs.matching("audio error: ");
        ASSERT_EQ(warned.size(), 1u);
        EXPECT_NE(warned[0].find(std::string("[WARN] audio error: DeviceLost: The microphone was disconnected or stopped working. (")
                      + way.cause + ")"), std::string::npos) << warned[0];
        // The second way has set `server` to -1, so the source is loaded again after the first way
        // alone.
        if (server > 0) { // plugged in again for the next way
            ASSERT_EQ(run("pactl load-module module-pipe-source source_name=zuvo_test_mic file=" + (dir / "mic.fifo").string()
                          + " format=s16le rate=48000 channels=2 source_properties=device.description=ZuvoTestMic >/dev/null"), 0);
        }
    }
}

// Nothing is fed here, so no block arrives that could wake the capture. The stop has to end it
// without waiting for data, and the recording stays empty.
TEST_F(PulseCapture, StopWhileTheSourceIsSilentReturnsPromptly)
{
    ASSERT_EQ(call("audio_start").json, "null");
    std::this_thread::sleep_for(300ms);
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(call("audio_stop").json, "null");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
    EXPECT_EQ(state->recording_size(), 0u);
}

// A null sink brings a monitor source with it, which plays back what the computer outputs. It is
// kept out of the list, and when it is the default, recording is refused rather than moved to
// another source unasked.
TEST_F(PulseCapture, MonitorSourcesAreNoMicrophones)
{
    ASSERT_EQ(run("pactl load-module module-null-sink sink_name=zuvo_out sink_properties=device.description=ZuvoOut >/dev/null"), 0);
    EXPECT_EQ(call("audio_list_devices").json, R"([{"name":"ZuvoTestMic","is_default":true}])");
    ASSERT_EQ(run("pactl set-default-source zuvo_out.monitor"), 0);
    // The real microphone stays listed but loses its mark, as the default is now a source that is
    // not shown.
    EXPECT_EQ(call("audio_list_devices").json, R"([{"name":"ZuvoTestMic","is_default":false}])");
    auto answer = call("audio_start");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json, R"({"kind":"no-device","message":"No microphone was found. Connect one and try again."})");
    // A refused start must not leave a half-made session behind.
    EXPECT_EQ(state->session, nullptr);
}

TEST_F(PulseCapture, ThirtyTwoBitSourceIsReadAsFloat)
{
    zuvo::test::LogCapture logs;
    // 32-bit integers (24-bit pipes trip an alignment assertion of the pipe source itself).
    record_mono_source("zuvo_mic32", "ZuvoMic32", "s32le", 44'100, 32);
    // The stream is opened as F32 although the source has 32-bit integers, so the server does that
    // conversion.
    EXPECT_TRUE(logs.has("[app_lib::audio::mic][INFO] microphone opened: 44100 Hz, 1 channel(s), F32"));
}

// A rate whose resampler table would pass the bound: the server converts to 48 kHz for us.
TEST_F(PulseCapture, AnUnusualRateIsTakenAtFortyEightKilohertzFromTheServer)
{
    zuvo::test::LogCapture logs;
    // 44,056 and 16,000 share no factor above 8, which leaves a ratio of 5507 to 2000. For 48,000
    // it is simply 3 to 1, and for 44,100 it is 441 to 160.
    record_mono_source("zuvo_odd", "ZuvoOddMic", "s16le", 44'056, 16);
    EXPECT_TRUE(logs.has("[app_lib::audio::mic][INFO] 44056 Hz cannot be resampled here; asking the audio server for 48000 Hz"));
    EXPECT_TRUE(logs.has("[app_lib::audio::mic][INFO] microphone opened: 48000 Hz, 1 channel(s), I16"));
}

// With two sources, the settings' microphone is the one recorded, not the default; a name that no
// source has records the default.
TEST_F(PulseCapture, TheSettingsMicrophoneIsRecordedRatherThanTheDefault)
{
    zuvo::test::LogCapture logs;
    auto second = dir / "second.fifo";
    ASSERT_EQ(run("pactl load-module module-pipe-source source_name=zuvo_second file=" + second.string() +
                  " format=s16le rate=48000 channels=2 source_properties=device.description=ZuvoSecondMic >/dev/null"), 0);
    // This first call also sets up the app, so the settings state is added to one that already has
    // its audio state and sink.
    EXPECT_EQ(call("audio_list_devices").json,
        R"([{"name":"ZuvoTestMic","is_default":true},{"name":"ZuvoSecondMic","is_default":false}])");
    double source_rms = 0;
    auto samples = speech(&source_rms);
    std::vector<char> speech_bytes(samples.size() * 2);
    std::memcpy(speech_bytes.data(), samples.data(), speech_bytes.size());
    auto chosen = std::make_shared<settings::SettingsState>(settings::Settings {});
    app.states().manage(chosen);

    // The source that is not fed carries no speech: a take from it would be empty or silent.
    struct Case { const char* device; fs::path fed; std::size_t fallbacks_so_far; };
    const Case cases[] = {
        {"ZuvoSecondMic", second, 0},
        {"ZuvoGoneMic", dir / "mic.fifo", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        // Changes a copy and sets it back; the next audio_start goes by the new device name.
        auto s = chosen->get();
        s.microphone.device = c.device;
        chosen->set(s);
        ASSERT_EQ(call("audio_start").json, "null");
        auto subscriber = std::make_shared<ChunkQueue>(1'200);
        ASSERT_TRUE(state->subscribe(subscriber));
        feed(speech_bytes, 960 * 2, c.fed).join();
        std::this_thread::sleep_for(150ms);
        ASSERT_EQ(call("audio_stop").json, "null");
        app.process_pending();
        EXPECT_EQ(logs.matching("[app_lib::audio::mic][INFO] the chosen microphone is not connected; using the default one").size(),
            c.fallbacks_so_far);
        auto take = collect(*subscriber);
        // This is what catches a wrong choice: the source without speech could not give a take of
        // the right length and loudness.
        EXPECT_GT(double(take.audio.size()), samples.size() / 2 / 3.0 * 0.95);
        EXPECT_NEAR(take.rms(), source_rms, source_rms * 0.2) << "source " << source_rms;
    }
}

// A callback of ours that throws inside libpulse's thread ends the capture with its error, once.
TEST_F(PulseCapture, AThrowingCallbackEndsTheCaptureWithItsErrorOnce)
{
    zuvo::test::LogCapture logs;
    auto backend = system_backend_factory()();
    // connect() hands back an error if there is one, so an empty result means success; start()
    // below is checked the same way.
    ASSERT_FALSE(backend->connect());
    auto device = backend->default_input();
    ASSERT_TRUE(device);
    auto config = backend->default_input_config(*device);
    ASSERT_TRUE(config.ok());
    // The callbacks run on the audio library's thread and hold references to these locals, which
    // must therefore outlive the stream.
    std::atomic<int> blocks {0}, errors {0};
    std::mutex mutex;
    std::string error_text;
    StreamCallbacks callbacks;
    // Both sample formats get the same throwing callback, so the test does not depend on which one
    // the configuration picks.
    callbacks.on_i16 = [&](std::span<const std::int16_t>) {
        ++blocks;
        throw std::bad_alloc();
    };
    callbacks.on_f32 = [&](std::span<const float>) {
        ++blocks;
        throw std::bad_alloc();
    };
    callbacks.on_error = [&](const StreamError& e) {
        std::lock_guard lock(mutex);
        ++errors;
        error_text = e.text();
    };
    auto built = backend->build_input_stream(*device, *config, std::move(callbacks));
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<InputStream>>(built));
    auto& stream = std::get<std::unique_ptr<InputStream>>(built);
    ASSERT_FALSE(stream->start());
    double rms = 0;
    feed(speech(&rms)).join();
    std::this_thread::sleep_for(100ms);
    // Ends the capture before the counters and the text are read, so no callback can still be
    // changing them.
    stream.reset();
    // Several blocks' worth of speech was fed, yet the first throw must be the last delivery.
    EXPECT_EQ(blocks.load(), 1) << "nothing is delivered once the capture has failed";
    EXPECT_EQ(errors.load(), 1);
    EXPECT_EQ(error_text, "the capture failed in its read callback");
    EXPECT_TRUE(logs.has("[app_lib::audio::mic][ERROR] the read callback failed: std::bad_alloc"));
}

// The permission request's fall-back opens the default input for real and closes it before it answers.
TEST_F(PulseCapture, PermissionFallBackOpensTheMicrophoneAndJoinsItBeforeTheAnswer)
{
    struct Scripted final : platform::MicAuthorization {
        // Mutable, like the list below, because status() is const in the interface but has to
        // count its calls.
        mutable int reads = 0;
        mutable std::vector<std::string> recording_while_polled;
        platform::MicPermission status() const override
        {
            int n = reads++;
            if (n == 0)
                return platform::MicPermission::Unknown; // no authorisation class: the fall-back
            if (n < 3) {
                // Notes the exit status of a shell test, run in the middle of a poll: "0" means
                // that exactly one recording stream was open on the server.
                recording_while_polled.push_back(std::to_string(run("test \"$(pactl list short source-outputs | wc -l)\" = 1")));
                return platform::MicPermission::NotDetermined;
            }
            return platform::MicPermission::Authorized;
        }
        bool request(std::function<void(bool)>) const override { return false; }
    };
    auto scripted = std::make_shared<Scripted>();
    state->authorization = scripted;
    // Reads this process's thread count from Linux's /proc, or -1 if the line is missing. Equal
    // counts before and after the call show that the helper threads have ended.
    auto threads = [] {
        std::ifstream in("/proc/self/status");
        for (std::string line; std::getline(in, line);)
            if (line.rfind("Threads:", 0) == 0)
                return std::stoi(line.substr(8));
        return -1;
    };
    int before = threads();
    EXPECT_EQ(call("mic_request_permission").json, R"("authorized")");
    EXPECT_EQ(scripted->reads, 4);
    EXPECT_EQ(scripted->recording_while_polled, (std::vector<std::string> {"0", "0"})) << "the microphone was open while polled";
    EXPECT_EQ(run("test \"$(pactl list short source-outputs | wc -l)\" = 0"), 0) << "closed before the answer";
    EXPECT_EQ(threads(), before) << "zuvo-mic and the audio library's thread are joined";
}

} // namespace
} // namespace zuvo::audio
