/*
 * Checks where long recordings are cut and what a final pass answers, reports and logs. The
 * planning test works on bare sample vectors. The others put a recording into a test app, usually
 * place a scripted transcriber in FinalPassState, run the pass or its command, and compare the
 * JSON, the piece lengths, the progress events and the log lines. The scripted transcriber moves a
 * manual clock by a fixed cost per call, so the time limits are exact and need no waiting.
 */
#include "stt/final_pass.h"

#include <gtest/gtest.h>

#include <atomic>

#include "settings/settings.h"
#include "support/speech_app.h"

using namespace zuvo::stt;
using namespace zuvo::stt::testing;
using namespace std::chrono_literals;

namespace {

// Constant levels per frame range: {first frame, one past last frame, level}.
struct Stretch {
    std::size_t first, last;
    float level;
};

// Stretch bounds are frames of 320 samples, matching the planner's frame. A stretch running past
// the end is clipped, and where two overlap the later one wins.
std::vector<float> frames_of(std::size_t samples, float base, std::initializer_list<Stretch> stretches)
{
    std::vector<float> out(samples, base);
    for (const auto& s : stretches)
        for (std::size_t i = s.first * 320; i < std::min(samples, s.last * 320); ++i)
            out[i] = s.level;
    return out;
}

// Time stands still between calls to advance, so elapsed times are exact sums of the scripted
// costs.
class ManualClock final : public zuvo::Clock {
public:
    std::chrono::steady_clock::time_point now() const override { return m_start + std::chrono::milliseconds(m_ms.load()); }
    void advance(long long ms) { m_ms += ms; }

private:
    std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
    std::atomic<long long> m_ms {0};
};

// Answers a script of texts (or failures) in turn, taking `cost_ms` of the manual clock each.
class ScriptedTranscriber final : public Transcriber {
public:
    ScriptedTranscriber(ManualClock& clock, std::vector<zuvo::Result<std::string>> answers, long long cost_ms = 0)
        : m_clock(clock), m_answers(std::move(answers)), m_cost_ms(cost_ms)
    {
    }
    zuvo::Result<std::string> transcribe(std::span<const float> samples) const override
    {
        m_lengths.push_back(samples.size());
        m_clock.advance(m_cost_ms);
        // Once the script runs out its last answer repeats, so one entry can serve a whole pass.
        // The script needs at least one entry: with none, size() - 1 wraps round and at() throws.
        auto answer = m_answers.at(std::min(m_calls++, m_answers.size() - 1));
        return answer;
    }
    mutable std::vector<std::size_t> m_lengths;

private:
    ManualClock& m_clock;
    std::vector<zuvo::Result<std::string>> m_answers;
    long long m_cost_ms;
    mutable std::size_t m_calls = 0;
};

struct FinalPassFixture : ::testing::Test {
    SpeechApp speech;
    ManualClock clock;
    LogCapture logs;
    std::shared_ptr<ScriptedTranscriber> transcriber;

    // Fills the cache directly, so obtain_transcriber returns the script without looking for an
    // installed model. Each call starts a new script with an empty list of lengths, but the clock
    // and the events already sent carry on.
    void use(std::vector<zuvo::Result<std::string>> answers, long long cost_ms = 0)
    {
        transcriber = std::make_shared<ScriptedTranscriber>(clock, std::move(answers), cost_ms);
        speech.app.state<FinalPassState>()->transcriber = transcriber;
    }
    FinalPassOutcome run(bool enabled = true, std::chrono::milliseconds limit = 20s)
    {
        return run_final_pass(speech.app, enabled, limit, clock);
    }
    // Holds the events of each pass run so far in the test, not just the last one.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress()
    {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
        for (const auto& e : speech.events_named("stt:final-progress"))
            out.emplace_back(e.payload["done"].get<std::uint64_t>(), e.payload["total"].get<std::uint64_t>());
        return out;
    }
    std::vector<float> three_pieces(std::initializer_list<Stretch> extra = {})
    {
        // 60 s of tone-level audio: pieces [0, 25 s), [25 s, 50 s), [50 s, 60 s).
        return frames_of(960000, 0.3f, extra);
    }
};

using Progress = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

} // namespace

TEST(PlanSegments, cuts_at_quiet_places)
{
    struct Case {
        const char* what;
        std::vector<float> samples;
        std::vector<Segment> expected;
    };
    // The expected cuts are the middle frame times 320: frames 1000 to 1019 give 1010, or 323,200.
    // The run at 1230 is cut off at the window end, 1250, giving 1240, or 396,800. A level of 0.02
    // is loud beside 0.3 (threshold 0.018), while 0.0035 is quiet beside 0.05, where the 0.004
    // floor applies. In the last case the second window starts at frame 1635, and the run from
    // 2007 gives 2017, or 645,440.
    const Case cases[] = {
        {"25 s is one piece", frames_of(400000, 0.3f, {}), {{0, 400000}}},
        {"short is one piece", frames_of(4800, 0.3f, {}), {{0, 4800}}},
        {"no quiet run: cut at 25 s", frames_of(400001, 0.3f, {}), {{0, 400000}, {400000, 400001}}},
        {"15 quiet frames hold a cut", frames_of(500000, 0.3f, {{1000, 1015, 0.0f}}), {{0, 322240}, {322240, 500000}}},
        {"14 quiet frames do not", frames_of(500000, 0.3f, {{1000, 1014, 0.0f}}), {{0, 400000}, {400000, 500000}}},
        {"quiet before the window is ignored", frames_of(500000, 0.3f, {{500, 600, 0.0f}}),
         {{0, 400000}, {400000, 500000}}},
        {"a run past the window end counts up to it", frames_of(500000, 0.3f, {{1230, 1300, 0.0f}}),
         {{0, 396800}, {396800, 500000}}},
        {"the rightmost run wins", frames_of(500000, 0.3f, {{700, 720, 0.0f}, {1100, 1120, 0.0f}}),
         {{0, 355200}, {355200, 500000}}},
        {"threshold is at least 0.004", frames_of(500000, 0.05f, {{1000, 1020, 0.0035f}}),
         {{0, 323200}, {323200, 500000}}},
        {"threshold is 6% of the peak", frames_of(500000, 0.3f, {{1000, 1020, 0.02f}}),
         {{0, 400000}, {400000, 500000}}},
        {"long takes get several cuts", frames_of(960000, 0.3f, {}), {{0, 400000}, {400000, 800000}, {800000, 960000}}},
        {"each window is searched from its own start",
         frames_of(960000, 0.3f, {{1000, 1020, 0.0f}, {1007 + 1000, 1007 + 1020, 0.0f}}),
         {{0, 323200}, {323200, 645440}, {645440, 960000}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(plan_segments(c.samples), c.expected) << c.what;
}

TEST_F(FinalPassFixture, too_short_or_switched_off_answers_nothing_and_empties_the_recording)
{
    use({std::string("never")});
    // One sample under the minimum of 4,800.
    speech.set_recording(std::vector<float>(4799, 0.3f));
    EXPECT_EQ(zuvo::dump(run().to_json()), R"({"text":null,"notice":null})");
    EXPECT_EQ(speech.recording_size(), 0u);

    // Long enough to be transcribed, so only the switch can stop this pass.
    speech.set_recording(std::vector<float>(48000, 0.3f));
    EXPECT_EQ(zuvo::dump(run(false).to_json()), R"({"text":null,"notice":null})");
    EXPECT_EQ(speech.recording_size(), 0u);
    EXPECT_TRUE(transcriber->m_lengths.empty());
    EXPECT_TRUE(progress().empty());
}

TEST_F(FinalPassFixture, transcribes_pieces_in_order_and_joins_trimmed_texts)
{
    // The no-break space trims to nothing, so the second piece adds neither text nor an extra
    // space to the joined result.
    use({std::string(" Hello world. "), std::string("\u00a0"), std::string("Again.")});
    speech.set_recording(three_pieces());
    auto outcome = run();
    EXPECT_EQ(zuvo::dump(outcome.to_json()), R"({"text":"Hello world. Again.","notice":null})");
    EXPECT_EQ(transcriber->m_lengths, (std::vector<std::size_t> {400000, 400000, 160000}));
    EXPECT_EQ(progress(), (Progress {{0, 3}, {1, 3}, {2, 3}, {3, 3}}));
    EXPECT_EQ(logs.matching("final pass finished in").size(), 1u);
    EXPECT_NE(logs.matching("(60 s of audio)").size(), 0u);
    EXPECT_EQ(speech.recording_size(), 0u);

    // The recording is gone, so a second pass right after answers nothing.
    EXPECT_EQ(zuvo::dump(run().to_json()), R"({"text":null,"notice":null})");
}

TEST_F(FinalPassFixture, shortest_recording_is_one_piece)
{
    use({std::string("Hi.")});
    speech.set_recording(std::vector<float>(4800, 0.3f));
    EXPECT_EQ(run().text, "Hi.");
    EXPECT_EQ(progress(), (Progress {{0, 1}, {1, 1}}));
}

TEST_F(FinalPassFixture, silent_pieces_are_skipped_but_counted)
{
    use({std::string("One."), std::string("Two.")});
    // The level lies just under the 0.0001 silence limit. The first window is loud, so that cut
    // falls at 400,000. The second window, frames 1875 to 2499, is all quiet and is cut at frame
    // 2187. That leaves a wholly silent middle piece, and a last piece that opens with silence but
    // is transcribed because sound follows.
    speech.set_recording(three_pieces({{1250, 2500, 0.00009f}}));
    EXPECT_EQ(run().text, "One. Two.");
    // The silence also holds the second cut (in its middle, at 699,840).
    EXPECT_EQ(transcriber->m_lengths, (std::vector<std::size_t> {400000, 260160}));
    EXPECT_EQ(progress(), (Progress {{0, 3}, {1, 3}, {2, 3}, {3, 3}}));
}

TEST_F(FinalPassFixture, all_silent_or_blank_answers_nothing_without_a_log_line)
{
    use({std::string(" ")});
    // Negative samples show that silence is judged by magnitude.
    speech.set_recording(three_pieces({{0, 3000, -0.00009f}}));
    EXPECT_EQ(zuvo::dump(run().to_json()), R"({"text":null,"notice":null})");
    EXPECT_TRUE(transcriber->m_lengths.empty());
    auto silent = progress();
    ASSERT_FALSE(silent.empty());
    // One event opens the pass at zero and one follows each piece, hence the total plus one.
    EXPECT_EQ(silent.size(), silent.back().second + 1);
    EXPECT_EQ(silent.back().first, silent.back().second);

    // This time the pieces are loud, but the script answers only a blank, which ends in the same
    // empty outcome.
    speech.set_recording(three_pieces());
    EXPECT_EQ(zuvo::dump(run().to_json()), R"({"text":null,"notice":null})");
    EXPECT_TRUE(logs.matching("app_lib::stt::final_pass").empty());
}

TEST_F(FinalPassFixture, a_failed_piece_keeps_the_live_transcript)
{
    // The second piece fails, so the third is not tried and the text of the first is dropped.
    use({std::string("One."), zuvo::Error("decoder exploded"), std::string("Three.")});
    speech.set_recording(three_pieces());
    auto outcome = run();
    EXPECT_EQ(zuvo::dump(outcome.to_json()),
              R"({"text":null,"notice":"Polishing the transcript failed, so the live transcript was kept."})");
    EXPECT_EQ(progress(), (Progress {{0, 3}, {1, 3}}));
    EXPECT_EQ(logs.matching("[WARN] final pass failed: decoder exploded").size(), 1u);
    EXPECT_EQ(speech.recording_size(), 0u);
}

TEST_F(FinalPassFixture, time_limit_is_checked_before_each_piece_and_after_the_last)
{
    const char* too_long = R"({"text":null,"notice":"Polishing the transcript took too long, so the live transcript was kept."})";

    // Exactly at the limit is still within it.
    use({std::string("a"), std::string("b"), std::string("c")}, 500);
    speech.set_recording(three_pieces());
    // Three pieces at 500 ms come to 1,500 ms, and the limit is exceeded only by a greater time.
    EXPECT_EQ(run(true, 1500ms).text, "a b c");

    // Over the limit only after the last piece: every piece ran, the texts are dropped.
    speech.set_recording(three_pieces());
    // The checks before the pieces see 0, 500 and 1,000 ms; only the one after the last sees
    // 1,500.
    EXPECT_EQ(zuvo::dump(run(true, 1499ms).to_json()), too_long);
    EXPECT_EQ(logs.matching("[WARN] final pass timed out after 1500 ms").size(), 1u);

    // Over the limit before the third piece: it never starts.
    use({std::string("a")}, 600);
    speech.set_recording(three_pieces());
    // Events of the two earlier passes are still in the list, so their count is kept to slice them
    // off below.
    auto before = progress().size();
    // The checks see 0, 600 and then 1,200 ms, so the pass stops with two pieces done.
    EXPECT_EQ(zuvo::dump(run(true, 1000ms).to_json()), too_long);
    EXPECT_EQ(transcriber->m_lengths.size(), 2u);
    EXPECT_EQ(speech.recording_size(), 0u);
    auto all = progress();
    EXPECT_EQ(Progress(all.begin() + before, all.end()), (Progress {{0, 3}, {1, 3}, {2, 3}}));
}

TEST_F(FinalPassFixture, no_whisper_model_installed_is_the_unavailable_notice)
{
    // No script is placed here, so the pass goes through the real model lookup and finds nothing.
    // The cache must stay empty afterwards.
    speech.set_recording(std::vector<float>(16000, 0.3f));
    auto outcome = run();
    EXPECT_EQ(zuvo::dump(outcome.to_json()),
              R"({"text":null,"notice":"The accuracy model is not available, so the live transcript was kept.","repair":true})");
    EXPECT_EQ(logs.matching("[WARN] final pass unavailable: no Whisper model is installed").size(), 1u);
    EXPECT_EQ(speech.recording_size(), 0u);
    EXPECT_FALSE(speech.app.state<FinalPassState>()->transcriber);
}

TEST_F(FinalPassFixture, the_command_takes_its_switch_from_the_settings)
{
    zuvo::settings::Settings off;
    off.final_pass.enabled = false;
    speech.app.states().manage(std::make_shared<zuvo::settings::SettingsState>(off));
    speech.set_recording(std::vector<float>(48000, 0.3f));
    // The real clock does no harm here, as the pass returns before it reads the time.
    auto outcome = final_pass_command(speech.app);
    ASSERT_TRUE(outcome.ok);
    EXPECT_EQ(zuvo::dump(outcome.value), R"({"text":null,"notice":null})");  // not "unavailable": nothing is installed
    EXPECT_EQ(speech.recording_size(), 0u);
}

TEST_F(FinalPassFixture, the_command_takes_its_time_limit_from_the_settings)
{
    // Three pieces of 2 s each: within a 10 s limit, over a 5 s one.
    for (auto [seconds, text] : {std::pair<std::uint32_t, const char*> {10, R"("a b c")"}, {5, "null"}}) {
        zuvo::settings::Settings settings;
        settings.final_pass.timeout_seconds = seconds;
        speech.app.states().manage(std::make_shared<zuvo::settings::SettingsState>(settings));
        // Writes this round's limit into whichever settings object the app hands out, the same one
        // the command will read.
        speech.app.state<zuvo::settings::SettingsState>()->set(settings);
        use({std::string("a"), std::string("b"), std::string("c")}, 2000);
        speech.set_recording(three_pieces());
        // The pass costs 6 s in all. Under the 5 s limit the checks at 0, 2 and 4 s let each piece
        // run, and the last check drops the text.
        auto outcome = final_pass_command(speech.app, clock);
        ASSERT_TRUE(outcome.ok);
        EXPECT_EQ(zuvo::dump(outcome.value["text"]), text) << seconds << " s";
    }
}
