// The road of one recording through the commands, on the real library: a WAV take of tones played by
// audio_start, the live transcript of stt_start/stt_stop, then the final pass.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <future>

#include "lib/dispatcher.h"
#include "support/command_caller.h"
#include "support/speech_app.h"

using namespace zuvo::stt;
using namespace zuvo::stt::testing;
using namespace std::chrono_literals;

namespace {

// 16 kHz mono 16-bit PCM.
void write_wav(const std::filesystem::path& path, const std::vector<float>& samples)
{
    // Binary mode keeps bytes as written. The two lambdas copy integers in the host's byte order,
    // so the header is right only on a little-endian machine, which is what WAV expects.
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    // Two bytes per sample. The 44800 samples of the take below give 89600 data bytes, and the
    // RIFF size, which leaves out its own first 8 bytes, becomes 89636.
    std::uint32_t data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
    out.write("RIFF", 4);
    u32(36 + data_bytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(1);
    u32(16000);
    // Bytes per second: 16000 samples of 2 bytes, one channel.
    u32(32000);
    u16(2);
    u16(16);
    out.write("data", 4);
    u32(data_bytes);
    // Clamping before scaling keeps the rounded value within -32767 to 32767, so the narrowing to
    // 16 bits cannot overflow.
    for (float s : samples)
        u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(std::clamp(s, -1.0f, 1.0f) * 32767.0f))));
}

// `speech` must stay declared before `commands`, which is built from `speech.app` and is destroyed
// first.
struct SpeechRoad : ::testing::Test {
    SpeechApp speech;
    LogCapture logs;
    zuvo::test::CommandCaller commands {speech.app, zuvo::lib::command_table()};

    // The variable belongs to the whole process, so it is cleared here, where a failed ASSERT in
    // the test body cannot skip it.
    void TearDown() override { unsetenv("ZUVO_AUDIO_FILE"); }

    // Calls a command and pumps the UI loop until it answers.
    zuvo::desktop::Answer call(const std::string& name)
    {
        return commands.call(name, "{}", "main", std::chrono::minutes(2));
    }
};

} // namespace

TEST_F(SpeechRoad, tones_through_audio_start_stt_and_the_final_pass)
{
    speech.install(crafted_models() / "stream", "stt-stream-zipformer-en-20m");
    speech.install(crafted_models() / "whisper", "stt-final-whisper-tiny-en");
    // Two phrases with a 1.6 s gap, 2.8 s in all. Nothing follows the second phrase, so the take
    // holds no silence that could close it.
    std::vector<float> take;
    append_tone(take, k_hello_hz, 0.3);
    append_tone(take, k_world_hz, 0.3);
    append_silence(take, 1.6);
    append_tone(take, k_hello_hz, 0.3);
    append_tone(take, k_again_hz, 0.3);
    auto wav = speech.data.path / "take.wav";
    write_wav(wav, take);
    setenv("ZUVO_AUDIO_FILE", wav.c_str(), 1);

    auto started = call("audio_start");
    ASSERT_TRUE(started.ok) << started.json;
    auto live = call("stt_start");
    ASSERT_TRUE(live.ok) << live.json;
    // The file plays in real time; wait for its end to reach the live run.
    auto deadline = std::chrono::steady_clock::now() + 15s;
    // Pumping inside the loop delivers events while the take plays. If the deadline passes first,
    // the size check further down fails instead of the test hanging.
    while (speech.recording_size() < take.size() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        speech.app.process_pending();
    }
    EXPECT_TRUE(call("audio_stop").ok);
    EXPECT_TRUE(call("stt_stop").ok);

    std::vector<std::pair<std::uint64_t, std::string>> finals;
    // `events_named` pumps the UI loop before it reads, so finals posted during the stop calls are
    // counted too.
    for (auto& e : speech.events_named("stt:final"))
        finals.emplace_back(e.payload["id"].get<std::uint64_t>(), e.payload["text"].get<std::string>());
    EXPECT_EQ(finals, (std::vector<std::pair<std::uint64_t, std::string>> {{0, "Hello world."}, {1, "Hello again."}}));
    std::vector<std::string> partials;
    for (auto& e : speech.events_named("stt:partial"))
        partials.push_back(e.payload["text"].get<std::string>());
    EXPECT_NE(std::find(partials.begin(), partials.end(), "Hello world"), partials.end());
    EXPECT_EQ(speech.recording_size(), take.size());

    auto polished = call("final_pass_run");
    ASSERT_TRUE(polished.ok) << polished.json;
    // The crafted Whisper model gives this one sentence for any tone, so the missing "again" is
    // expected here.
    EXPECT_EQ(polished.json, R"({"text":"Hello world.","notice":null})");
    auto progress = speech.events_named("stt:final-progress");
    ASSERT_EQ(progress.size(), 2u);
    EXPECT_EQ(zuvo::dump(progress[1].payload), R"({"done":1,"total":1})");
    EXPECT_EQ(speech.recording_size(), 0u);

    // The recording is consumed: a second final pass has nothing to do.
    EXPECT_EQ(call("final_pass_run").json, R"({"text":null,"notice":null})");
}

TEST_F(SpeechRoad, stt_start_before_audio_start_is_refused)
{
    // The fixture's App is fresh for each test, so no recording exists yet. The refusal is a JSON
    // string, hence the quotes inside the expected text.
    auto refused = call("stt_start");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.json, R"("Recording has not started, so there is nothing to transcribe.")");
}
