// The two recognisers and the live run on the real library, with the crafted models.
#include <gtest/gtest.h>

#include "stt/recognition.h"
#include "stt/sherpa_library.h"
#include "stt/stream_recognizer.h"
#include "support/speech_app.h"
#include "stt/whisper.h"

using namespace zuvo::stt;
using namespace zuvo::stt::testing;
namespace fs = std::filesystem;

namespace {

fs::path stream_model() { return crafted_models() / "stream"; }
fs::path whisper_model() { return crafted_models() / "whisper"; }

// Copies some files of a crafted model into a fresh folder.
void copy_files(const fs::path& from, const fs::path& to, std::initializer_list<const char*> prefixes)
{
    // Only the top level of `from` is read. An empty prefix list leaves an empty folder, and a
    // file matching two prefixes would throw on its second copy, so prefixes must not overlap.
    fs::create_directories(to);
    for (const auto& entry : fs::directory_iterator(from))
        for (const char* prefix : prefixes)
            if (entry.path().filename().string().starts_with(prefix))
                fs::copy_file(entry.path(), to / entry.path().filename());
}

// Keeps the events of a run in the order they were emitted. The two filters pick one alternative
// of the variant and preserve that order.
struct RunResult {
    std::vector<SttEvent> events;
    std::vector<SttFinal> finals() const
    {
        std::vector<SttFinal> out;
        for (const auto& e : events)
            if (auto* f = std::get_if<SttFinal>(&e))
                out.push_back(*f);
        return out;
    }
    std::vector<std::string> partials() const
    {
        std::vector<std::string> out;
        for (const auto& e : events)
            if (auto* p = std::get_if<SttPartial>(&e))
                out.push_back(p->text);
        return out;
    }
};

// One run over `items` already queued (chunks, then whatever ends the queue).
RunResult run_over(std::shared_ptr<StreamRecognizer> recognizer, const std::vector<zuvo::audio::QueueItem>& items)
{
    auto queue = std::make_shared<zuvo::audio::ChunkQueue>(1200);
    for (const auto& item : items)
        queue->push(item);
    RunResult result;
    // The callback writes into the local `result` by reference, so it may be called only until
    // this function returns. Nothing here sets the flag, which leaves the ending to the queued
    // items.
    run_recognition([&](const SttEvent& e) { result.events.push_back(e); }, std::move(recognizer), queue,
                    std::make_shared<std::atomic<bool>>(false));
    return result;
}

// Adds no closing item, so a caller can choose between an end and an error. For example, 0.6 s of
// sound is 9600 samples and gives six audio items.
std::vector<zuvo::audio::QueueItem> audio_items(const std::vector<float>& samples)
{
    std::vector<zuvo::audio::QueueItem> items;
    for (auto& chunk : chunks_of(samples))
        items.push_back(zuvo::audio::QueueItem::audio(chunk));
    return items;
}

} // namespace

TEST(StreamRecognizerLoad, loads_the_crafted_model_and_logs_the_time)
{
    // Capture has to begin before the load, or the timing line would be missed.
    LogCapture logs;
    auto loaded = load_stream_recognizer(stream_model());
    ASSERT_TRUE(loaded.ok()) << loaded.error_text();
    EXPECT_EQ(logs.matching("[app_lib::stt::stream][INFO] speech model loaded in ").size(), 1u);
}

TEST(StreamRecognizerLoad, missing_files_are_reported_in_order_and_refused_files_too)
{
    TempDir dir;
    struct Case {
        std::initializer_list<const char*> present;
        const char* error;
    };
    // The first row lacks all four files yet expects only the encoder to be named, which fixes the
    // order of the checks. Each later row lacks a single file.
    const Case cases[] = {
        {{}, "model has no encoder .onnx file"},
        {{"encoder", "tokens"}, "model has no decoder .onnx file"},
        {{"encoder", "decoder", "tokens"}, "model has no joiner .onnx file"},
        {{"encoder", "decoder", "joiner"}, "model has no tokens.txt"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A folder per case keeps files of an earlier row from satisfying a later one. The files
        // sit one level down: if the search stopped at the top, the second row would report the
        // encoder instead of the decoder.
        auto folder = dir.path / std::to_string(n++);
        copy_files(stream_model(), folder / "nested", c.present);
        auto loaded = load_stream_recognizer(folder);
        ASSERT_FALSE(loaded.ok());
        EXPECT_EQ(loaded.error_text(), c.error);
    }
    LogCapture logs;
    // Every expected name is present here, so the load gets past the missing-file checks and fails
    // on the contents. The capture started just before shows that a refused load writes no log
    // line.
    write_garbage_model(dir.path / "garbage", {"encoder.onnx", "decoder.onnx", "joiner.onnx"}, stream_tokens());
    auto refused = load_stream_recognizer(dir.path / "garbage");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error_text(), "the speech model could not be loaded (corrupt or incompatible files)");
    EXPECT_TRUE(logs.lines().empty());
}

TEST(SherpaLibrary, a_different_library_is_refused_naming_both_versions)
{
    EXPECT_TRUE(check_library().ok());
    // The identity is passed in as arguments, so a mismatch can be tried without linking another
    // library.
    auto other = check_library_identity("2.0.4", "0badf00d");
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(other.error_text(), "the speech library is version 2.0.4 (0badf00d), but zuvo needs version 2.0.3 (38016c6e)");
    // An equal version number is not enough: the second value has to match as well.
    EXPECT_FALSE(check_library_identity("2.0.3", "0badf00d").ok());
}

TEST(LiveRecognition, tones_become_partials_and_numbered_finals)
{
    auto recognizer = load_stream_recognizer(stream_model());
    ASSERT_TRUE(recognizer.ok());
    std::vector<float> audio;
    append_silence(audio, 2.6);  // an endpoint with nothing decoded: no final, the id is kept
    append_tone(audio, k_hello_hz, 0.3);
    append_tone(audio, k_world_hz, 0.3);
    append_silence(audio, 2.0);  // endpoint after speech
    append_tone(audio, k_hello_hz, 0.3);
    append_tone(audio, k_again_hz, 0.3);
    // 5.8 s of sound makes 58 full chunks. Each tone and each silence is a whole number of chunks,
    // so no chunk mixes two of them.
    auto items = audio_items(audio);
    items.push_back(zuvo::audio::QueueItem::end());

    LogCapture logs;
    auto run = run_over(*recognizer, items);
    auto finals = run.finals();
    // ASSERT rather than EXPECT, because the lines below index both elements.
    ASSERT_EQ(finals.size(), 2u);
    EXPECT_EQ(finals[0].id, 0u);
    EXPECT_EQ(finals[0].text, "Hello world.");
    EXPECT_EQ(finals[1].id, 1u);
    EXPECT_EQ(finals[1].text, "Hello again.");  // the last segment comes from the flush
    // Decoding only sees whole chunks, so the last word shows up only in the flush's final.
    EXPECT_EQ(run.partials(), (std::vector<std::string> {"Hello", "Hello world", "Hello"}));
    // The match stops before the measured time, which differs from run to run. The counts agree
    // with the two finals and three partials checked above.
    EXPECT_EQ(logs.matching("[app_lib::stt::commands][INFO] speech recognition ended: 2 segment(s), 3 partial update(s), "
                            "median chunk-to-partial processing time ").size(), 1u);

    // A second run starts again at 0.
    auto again = run_over(*recognizer, items);
    // The same recogniser serves both runs, so this also shows that numbering belongs to the run
    // and that nothing from the first one leaks into the second.
    ASSERT_EQ(again.finals().size(), 2u);
    EXPECT_EQ(again.finals()[0].id, 0u);
}

TEST(LiveRecognition, an_error_item_ends_the_run_and_the_rest_is_not_read)
{
    auto recognizer = load_stream_recognizer(stream_model());
    ASSERT_TRUE(recognizer.ok());
    std::vector<float> before, after;
    append_tone(before, k_hello_hz, 0.3);
    append_tone(before, k_world_hz, 0.3);
    append_tone(after, k_again_hz, 0.3);
    auto items = audio_items(before);
    // The error stands between the two parts. The words before it still come out as a final
    // although no silence closed them, and "again" would show up in the text if reading went on.
    items.push_back(zuvo::audio::QueueItem::error({zuvo::audio::AudioErrorKind::DeviceLost, "lost"}));
    for (auto& item : audio_items(after))
        items.push_back(item);

    // This capture covers both runs of the test. The zero counts in the last check pick out the
    // summary of the silent one.
    LogCapture logs;
    auto run = run_over(*recognizer, items);
    ASSERT_EQ(run.finals().size(), 1u);
    EXPECT_EQ(run.finals()[0].text, "Hello world.");

    // Silence only: no final at all, and the summary says so.
    std::vector<float> quiet;
    append_silence(quiet, 0.5);
    auto silent_items = audio_items(quiet);
    // Half a second of silence is five chunks, closed by a normal end, so the empty result does
    // not come from an error.
    silent_items.push_back(zuvo::audio::QueueItem::end());
    EXPECT_TRUE(run_over(*recognizer, silent_items).events.empty());
    EXPECT_EQ(logs.matching("0 segment(s), 0 partial update(s), median chunk-to-partial processing time n/a ms").size(), 1u);
}

TEST(WhisperLoad, finds_files_anywhere_and_reports_what_is_missing_in_order)
{
    TempDir dir;
    struct Case {
        std::initializer_list<const char*> present;
        const char* error;
    };
    // The first row lacks both encoder and decoder, and the encoder is the one reported.
    const Case cases[] = {
        {{"tiny.en-tokens"}, "Whisper model has no encoder file"},
        {{"tiny.en-encoder", "tiny.en-tokens"}, "Whisper model has no decoder file"},
        {{"tiny.en-encoder", "tiny.en-decoder"}, "Whisper model has no tokens file"},
    };
    int n = 0;
    for (const auto& c : cases) {
        auto folder = dir.path / std::to_string(n++);
        // Two levels down, so the later rows pass their first checks only if the search goes
        // through nested folders.
        copy_files(whisper_model(), folder / "a" / "b", c.present);
        auto loaded = load_whisper_recognizer(folder);
        ASSERT_FALSE(loaded.ok());
        EXPECT_EQ(loaded.error_text(), c.error);
    }
    // A folder that does not exist gives the same answer as one without an encoder, not an
    // exception.
    EXPECT_EQ(load_whisper_recognizer(dir.path / "absent").error_text(), "Whisper model has no encoder file");
    // These names carry no "tiny.en-" prefix, yet the load gets as far as the library's refusal,
    // so plain names are accepted too.
    write_garbage_model(dir.path / "garbage", {"encoder.onnx", "decoder.onnx"}, whisper_tokens());
    EXPECT_EQ(load_whisper_recognizer(dir.path / "garbage").error_text(),
              "the Whisper model could not be loaded (corrupt or incompatible files)");
}

TEST(WhisperTranscribe, a_tone_reads_hello_world_and_silence_nothing)
{
    TempDir dir;
    // The model goes into a subfolder while the load below is given its parent.
    copy_files(whisper_model(), dir.path / "sherpa-onnx-whisper-tiny.en", {"tiny.en-"});
    LogCapture logs;
    auto recognizer = load_whisper_recognizer(dir.path);
    ASSERT_TRUE(recognizer.ok()) << recognizer.error_text();
    EXPECT_EQ(logs.matching("[app_lib::stt::final_pass][INFO] Whisper model loaded in ").size(), 1u);
    WhisperTranscriber transcriber(*recognizer);

    std::vector<float> tone, quiet;
    append_silence(tone, 0.2);
    // 440 Hz is none of the three tones the streaming model reads; the crafted Whisper model needs
    // only some tone.
    append_tone(tone, 440, 0.5);
    append_silence(quiet, 1.0);
    auto text = transcriber.transcribe(tone);
    ASSERT_TRUE(text.ok()) << text.error_text();
    EXPECT_EQ(*text, "Hello world.");
    // Reusing the transcriber after a successful call shows that the earlier text does not carry
    // over. Silence counts as success with an empty text, not as an error.
    auto nothing = transcriber.transcribe(quiet);
    ASSERT_TRUE(nothing.ok());
    EXPECT_EQ(*nothing, "");
}
