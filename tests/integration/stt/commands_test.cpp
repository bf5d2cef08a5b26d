// stt_start / stt_stop over a recording session, and the final pass with the crafted Whisper model.
#include <gtest/gtest.h>

#include <future>

#include "stt/final_pass.h"
#include "stt/stt_commands.h"
#include "support/speech_app.h"

using namespace zuvo::stt;
using namespace zuvo::stt::testing;
using zuvo::audio::AudioSession;
using zuvo::audio::AudioState;
using zuvo::audio::QueueItem;
namespace fs = std::filesystem;

namespace {

// Runs live recognition and the final pass against a SpeechApp whose models are installed by each
// test. The live tests put an AudioSession into the app, start recognition, broadcast audio to the
// session's subscribers and read back the stt:final events and log lines. The session must exist
// before stt_start, and audio must be sent after it, because a run receives only what is broadcast
// once it has subscribed. The final-pass tests need no session: they store a whole recording and
// compare the result as JSON. The crafted models answer tones with known words, so transcripts can
// be compared exactly.
struct SttCommands : ::testing::Test {
    SpeechApp speech;
    LogCapture logs;

    // Replaces any earlier session under its mutex. The subscribers are shared, so a test can go
    // on broadcasting without taking the lock again.
    std::shared_ptr<zuvo::audio::Subscribers> begin_session()
    {
        auto audio = speech.app.state<AudioState>();
        std::lock_guard lock(audio->session_mutex);
        audio->session = std::make_unique<AudioSession>();
        return audio->session->subscribers;
    }
    // Sends the samples in chunks but no end item; the caller sends that, or leaves it to stt_stop
    // to finish the run.
    void speak(const std::shared_ptr<zuvo::audio::Subscribers>& subscribers, const std::vector<float>& samples)
    {
        for (auto& chunk : chunks_of(samples))
            subscribers->broadcast(QueueItem::audio(chunk));
    }
    std::vector<std::pair<std::uint64_t, std::string>> finals()
    {
        std::vector<std::pair<std::uint64_t, std::string>> out;
        for (auto& e : speech.events_named("stt:final"))
            out.emplace_back(e.payload["id"].get<std::uint64_t>(), e.payload["text"].get<std::string>());
        return out;
    }
    // Each run logs this line once when it ends, so the count tells how many runs are over.
    std::size_t runs_ended() { return logs.matching("speech recognition ended: ").size(); }
};

using Finals = std::vector<std::pair<std::uint64_t, std::string>>;

// Two tones of 0.3 s each, which the crafted streaming model turns into the single final "Hello
// world.".
std::vector<float> hello_world()
{
    std::vector<float> audio;
    append_tone(audio, k_hello_hz, 0.3);
    append_tone(audio, k_world_hz, 0.3);
    return audio;
}

} // namespace

TEST_F(SttCommands, start_needs_a_recording_then_an_installed_model)
{
    auto none = stt_start(speech.app);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error_text(), "Recording has not started, so there is nothing to transcribe.");

    begin_session();
    auto missing = stt_start(speech.app);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error_text(), "The speech recognition model is not installed yet.");
    EXPECT_EQ(missing.error().code, k_speech_model_fault);
    // Nothing may be cached after the failure, or the start that follows the install would not
    // load the model.
    EXPECT_FALSE(speech.app.state<SttState>()->recognizer);

    // A failed load is tried again by the next start.
    speech.install(crafted_models() / "stream", "stt-stream-zipformer-en-20m");
    ASSERT_TRUE(stt_start(speech.app).ok());
    EXPECT_TRUE(speech.app.state<SttState>()->recognizer);
    EXPECT_TRUE(stt_stop(speech.app).ok());
    // Stopping again with no run left is not an error.
    EXPECT_TRUE(stt_stop(speech.app).ok());
}

TEST_F(SttCommands, the_larger_streaming_model_is_preferred)
{
    begin_session();
    // Only the smaller model is there at first, with unusable files; the marker alone makes it
    // count as installed.
    write_garbage_model(speech.models() / "stt-stream-zipformer-en-20m",
                        {"encoder.onnx", "decoder.onnx", "joiner.onnx"}, stream_tokens());
    std::ofstream(speech.models() / "stt-stream-zipformer-en-20m" / ".complete");
    // Installed by its marker but refused by the library: plain words, the library's text in the log.
    auto damaged = stt_start(speech.app);
    EXPECT_EQ(damaged.error_text(), "The live speech model is damaged and cannot be loaded. Repair models downloads it again.");
    EXPECT_EQ(damaged.error().code, k_speech_model_fault);
    EXPECT_EQ(logs.matching("cannot be loaded: the speech model could not be loaded (corrupt or incompatible files)").size(), 1u);
    speech.install(crafted_models() / "stream", "stt-stream-zipformer-en-2023-06-26");
    // The damaged model is still on disk, so this start can succeed only with the larger one.
    EXPECT_TRUE(stt_start(speech.app).ok());
    EXPECT_TRUE(stt_stop(speech.app).ok());
}

TEST_F(SttCommands, stop_returns_after_the_last_final)
{
    speech.install(crafted_models() / "stream", "stt-stream-zipformer-en-20m");
    auto subscribers = begin_session();
    ASSERT_TRUE(stt_start(speech.app).ok());
    speak(subscribers, hello_world());
    subscribers->broadcast(QueueItem::end());
    ASSERT_TRUE(stt_stop(speech.app).ok());
    // Read without waiting: stop returns only when the run is over and its last event is out.
    EXPECT_EQ(finals(), (Finals {{0, "Hello world."}}));
    EXPECT_EQ(runs_ended(), 1u);
    EXPECT_FALSE(speech.app.state<SttState>()->session);
}

TEST_F(SttCommands, stop_without_end_drains_after_a_quiet_50_ms)
{
    speech.install(crafted_models() / "stream", "stt-stream-zipformer-en-20m");
    auto subscribers = begin_session();
    ASSERT_TRUE(stt_start(speech.app).ok());
    speak(subscribers, hello_world());
    // No end item was sent and part of the 0.6 s may still be queued, so stop must let the run
    // work through its queue before it ends.
    ASSERT_TRUE(stt_stop(speech.app).ok());
    EXPECT_EQ(finals(), (Finals {{0, "Hello world."}}));
}

TEST_F(SttCommands, a_second_start_ends_the_first_run_and_counts_from_zero_again)
{
    speech.install(crafted_models() / "stream", "stt-stream-zipformer-en-20m");
    auto subscribers = begin_session();
    ASSERT_TRUE(stt_start(speech.app).ok());
    speak(subscribers, hello_world());
    // Both queues get this; the first run is stopped by the second start and flushes what it has.
    ASSERT_TRUE(stt_start(speech.app).ok());
    // The count is already 1 here, because the second start returns only after the first run has
    // ended.
    EXPECT_EQ(runs_ended(), 1u);
    std::vector<float> again;
    append_tone(again, k_again_hz, 0.3);
    speak(subscribers, again);
    subscribers->broadcast(QueueItem::end());
    ASSERT_TRUE(stt_stop(speech.app).ok());
    auto all = finals();
    ASSERT_EQ(all.size(), 2u);
    // Both finals have id 0, one from each run, so an id is unique only within its run.
    EXPECT_EQ(all[0].first, 0u);
    EXPECT_EQ(all[1].first, 0u);
    EXPECT_EQ(all[1].second, "Again.");
}

TEST_F(SttCommands, overlapping_starts_leave_one_run_and_stop_ends_them_all)
{
    speech.install(crafted_models() / "stream", "stt-stream-zipformer-en-20m");
    begin_session();
    ASSERT_TRUE(stt_start(speech.app).ok());  // the recogniser is cached now
    std::vector<std::future<zuvo::Result<void>>> starts;
    for (int i = 0; i < 6; ++i)
        starts.push_back(std::async(std::launch::async, [this] { return stt_start(speech.app); }));
    for (auto& s : starts)
        EXPECT_TRUE(s.get().ok());
    EXPECT_EQ(runs_ended(), 6u);  // every run but the stored one has ended
    ASSERT_TRUE(stt_stop(speech.app).ok());
    EXPECT_EQ(runs_ended(), 7u);
}

TEST_F(SttCommands, a_session_that_ended_on_an_error_keeps_the_run_waiting_for_stop)
{
    speech.install(crafted_models() / "stream", "stt-stream-zipformer-en-20m");
    auto subscribers = begin_session();
    subscribers->broadcast(QueueItem::error({zuvo::audio::AudioErrorKind::DeviceLost, "lost"}));
    ASSERT_TRUE(stt_start(speech.app).ok());  // subscribed after the error: nothing more arrives
    // Longer than two quiet stretches of 50 ms. Silence alone must not end a run; it counts only
    // once stop has been asked for.
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    EXPECT_EQ(runs_ended(), 0u);
    ASSERT_TRUE(stt_stop(speech.app).ok());
    EXPECT_TRUE(finals().empty());
    EXPECT_EQ(logs.matching("0 segment(s), 0 partial update(s)").size(), 1u);
}

// --- final pass with the crafted Whisper model ------------------------------------------

struct FinalPassWhisper : ::testing::Test {
    SpeechApp speech;
    LogCapture logs;

    // The marker makes the model count as installed, while the library refuses its files.
    void install_broken(const std::string& id)
    {
        write_garbage_model(speech.models() / id, {"encoder.onnx", "decoder.onnx"}, whisper_tokens());
        std::ofstream(speech.models() / id / ".complete");
    }
    // Gives the whole result as one string, so a comparison also catches a field that should not
    // be there, such as "repair" on a success.
    std::string run()
    {
        return zuvo::dump(run_final_pass(speech.app, true, std::chrono::seconds(20)).to_json());
    }
};

TEST_F(FinalPassWhisper, a_short_take_is_polished_and_the_transcriber_is_kept)
{
    speech.install(crafted_models() / "whisper", "stt-final-whisper-tiny-en");
    std::vector<float> take;
    append_tone(take, 440, 1.0);
    speech.set_recording(take);
    EXPECT_EQ(run(), R"({"text":"Hello world.","notice":null})");
    auto progress = speech.events_named("stt:final-progress");
    // A take of 1 s is a single piece, so there is one event before it and one after it.
    ASSERT_EQ(progress.size(), 2u);
    EXPECT_EQ(zuvo::dump(progress[0].payload), R"({"done":0,"total":1})");
    EXPECT_EQ(zuvo::dump(progress[1].payload), R"({"done":1,"total":1})");
    EXPECT_TRUE(speech.app.state<FinalPassState>()->transcriber);
    // The pass takes the recording out of the app, so it has to be set again before the next run.
    EXPECT_EQ(speech.recording_size(), 0u);
    EXPECT_EQ(logs.matching("Whisper model loaded in").size(), 1u);

    // Removing the model does not matter any more: the transcriber is cached.
    fs::remove_all(speech.models());
    speech.set_recording(take);
    EXPECT_EQ(run(), R"({"text":"Hello world.","notice":null})");
}

TEST_F(FinalPassWhisper, a_long_take_is_cut_at_its_pause_and_read_piece_by_piece)
{
    speech.install(crafted_models() / "whisper", "stt-final-whisper-tiny-en");
    std::vector<float> take;
    // Each round is 0.8 s of tone and 0.2 s of silence. With the extra 0.6 s, the long pause runs
    // from 19.8 s to 20.6 s, and the whole take lasts 20 + 0.6 + 15 = 35.6 s.
    for (int i = 0; i < 20; ++i) {  // 20 s of speech-like bursts with short gaps
        append_tone(take, 440, 0.8);
        append_silence(take, 0.2);
    }
    append_silence(take, 0.6);      // the pause where the cut belongs
    for (int i = 0; i < 15; ++i) {
        append_tone(take, 440, 0.8);
        append_silence(take, 0.2);
    }
    auto planned = plan_segments(take);
    ASSERT_EQ(planned.size(), 2u);
    // At 16000 samples a second the cut must fall between samples 320000 and 336000, that is,
    // within the second after the first 20 s.
    EXPECT_GT(planned[0].end, 20u * 16000);
    EXPECT_LT(planned[0].end, 20u * 16000 + 16000);

    speech.set_recording(take);
    // Each piece gives "Hello world.", and the two texts are joined with a space.
    EXPECT_EQ(run(), R"({"text":"Hello world. Hello world.","notice":null})");
    // One event before the first piece and one after each of the two.
    EXPECT_EQ(speech.events_named("stt:final-progress").size(), 3u);
    // The length is logged in whole seconds, 35.6 cut down to 35.
    EXPECT_EQ(logs.matching("(35 s of audio)").size(), 1u);
}

TEST_F(FinalPassWhisper, models_are_chosen_base_then_tiny_then_small)
{
    std::vector<float> take;
    append_tone(take, 440, 0.5);

    // Were the small model chosen before the tiny one, the result would be the notice about a
    // damaged model instead of a text.
    install_broken("stt-final-whisper-small-en");
    speech.install(crafted_models() / "whisper", "stt-final-whisper-tiny-en");
    speech.set_recording(take);
    EXPECT_EQ(run(), R"({"text":"Hello world.","notice":null})");
}

TEST_F(FinalPassWhisper, base_is_tried_first)
{
    std::vector<float> take;
    append_tone(take, 440, 0.5);
    // The working tiny model is installed too, but a damaged base model ends the pass without
    // falling back to it.
    install_broken("stt-final-whisper-base-en");
    speech.install(crafted_models() / "whisper", "stt-final-whisper-tiny-en");
    speech.set_recording(take);
    // Installed by its marker but refused: plain words and the repair.
    EXPECT_EQ(run(), R"({"text":null,"notice":"The accuracy model is damaged and cannot be loaded, so the live transcript was kept. )"
                     R"(Repair models downloads it again.","repair":true})");
    EXPECT_EQ(logs.matching("[WARN] final pass unavailable: the Whisper model could not be loaded (corrupt or "
                            "incompatible files)").size(), 1u);
    // A failed load leaves no transcriber behind, yet the recording is used up all the same.
    EXPECT_FALSE(speech.app.state<FinalPassState>()->transcriber);
    EXPECT_EQ(speech.recording_size(), 0u);
}
