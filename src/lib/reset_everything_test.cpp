/*
 * Runs the reset of settings, word list and savings against real files in a temporary folder and
 * checks that it changes everything or nothing. The fixture seeds three files with values other
 * than the defaults, then loads the held settings from them, so a change or the lack of one shows.
 * The first test goes through the command row, the others through reset(), whose callbacks record
 * which summon was applied and which was put back. A refusal is judged by comparing files, held
 * settings and events with their state before the call.
 */
#include "lib/reset_everything.h"

#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

#include "common/log.h"
#include "desktop/app.h"
#include "support/recording_sink.h"
#include "desktop/store.h"
#include "support/temp_dir.h"
#include "settings/savings.h"
#include "vocabulary/words.h"

using namespace zuvo;

namespace {

using Events = test::RecordingSink;

// Compared as plain text with the command's answer, the held settings and the event payload, so
// key order and spacing count. A changed default setting must be changed here too.
constexpr const char* k_defaults = R"({"summon":{"mode":"longpress-y","threshold_ms":400,"chord":"CommandOrControl+Shift+Y"},)"
                                   R"("finalPass":{"enabled":true,"timeout_seconds":20},"microphone":{"device":null},)"
                                   R"("llm":{"model_id":null},"appearance":{"animations":true}})";

class ResetEverything : public ::testing::Test {
protected:
    void SetUp() override
    {
        write("settings.json", R"({"settings":{"summon":{"mode":"chord","chord":"Alt+K"},"appearance":{"animations":false}}})");
        write("vocabulary.json", R"({"words":["Zuvo","straße"]})");
        write("savings.json", R"({"savings":{"prompts":3,"total_in":30,"total_out":9,"total_saved":21,"entries":[]}})");
        // The 100 ms sleep in the refused-summon test is five times this 20 ms, so a write left to
        // the stores' timer would have landed by then. Keep that margin if either number changes.
        m_app.states().manage(std::make_shared<desktop::Stores>(m_dir, std::chrono::milliseconds(20)));
        m_app.states().manage(std::make_shared<settings::SettingsState>(settings::load_settings(m_app)));
        m_app.set_event_sink(m_events);
        // The capture holds `this`, so TearDown removes it before the fixture is destroyed.
        log::set_capture([this](const std::string& line) { m_lines.push_back(line); });
    }
    void TearDown() override
    {
        log::set_capture(nullptr);
        // Nothing left for the stores' timer to write while the folder goes: a save that keeps failing
        // (a test's blocked temp file) stays due, so refuse every save and wait out one in progress.
        auto stores = m_app.state<desktop::Stores>();
        stores->refuse_saves();
        stores->flush();
    }

    // As the store writes its files, so that a file put back is the same file byte for byte.
    void write(const std::string& name, const std::string& text)
    {
        // The stream is a temporary: it is flushed and closed at the end of the statement, before
        // anything reads the file.
        std::ofstream(m_dir / name, std::ios::binary) << Json::parse(text).dump(2) << "\n";
    }
    std::string read(const std::string& name)
    {
        std::ifstream in(m_dir / name, std::ios::binary);
        // A marker instead of empty text lets files() tell a missing file from an empty one, so a
        // file created by a refused reset shows as a difference.
        if (!in)
            return "(none)";
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::map<std::string, std::string> files()
    {
        return {{"settings", read("settings.json")}, {"vocabulary", read("vocabulary.json")}, {"savings", read("savings.json")}};
    }
    std::string held() { return settings::settings_to_json(m_app.state<settings::SettingsState>()->get()); }
    Result<settings::Settings> reset()
    {
        auto result = lib::reset_everything(m_app, [this](desktop::App&, const settings::Summon& summon, bool prompt_allowed) -> Result<void> {
            EXPECT_TRUE(prompt_allowed);
            // Recorded ahead of the error check, so an apply that is refused still counts as
            // tried.
            m_applied.push_back(summon);
            if (m_apply_error)
                return Error(*m_apply_error);
            return success();
        }, [this](desktop::App&, const settings::Summon& summon) { m_restored.push_back(summon); });
        // Runs the work still queued in the application, so that the checks on events see the
        // finished reset.
        m_app.process_pending();
        return result;
    }

    // A reset refused by a folder in the place of `blocked`'s temporary file changes nothing.
    void expect_refused(const std::string& blocked, const vocabulary::Words& words)
    {
        SCOPED_TRACE(blocked);
        // The helper runs three times on one fixture; without clearing, the second pass would find
        // two applied summons where it expects one.
        m_applied.clear();
        m_restored.clear();
        const auto before = files();
        const auto held_before = held();
        // A folder cannot be opened as a file for writing, so the store's write of this one
        // temporary file fails.
        std::filesystem::create_directories(m_dir / (blocked + ".tmp"));
        auto refused = reset();
        // Removed before the first assertion, because a failed ASSERT leaves the helper early and
        // the folder would then block the next pass too.
        std::filesystem::remove(m_dir / (blocked + ".tmp"));
        ASSERT_FALSE(refused.ok());
        // The temporary file's name in the error proves that the blocked write was the cause, not
        // some other failure.
        EXPECT_NE(refused.error_text().find(blocked + ".tmp"), std::string::npos) << refused.error_text();
        // One apply with the defaults is expected even here: the summon is switched before the
        // files are written, which is why it must be put back.
        EXPECT_EQ(m_applied, std::vector<settings::Summon> {settings::Summon {}});
        ASSERT_EQ(m_restored.size(), 1u) << "the summon follows the held settings again";
        EXPECT_EQ(m_restored[0].chord, "Alt+K");
        EXPECT_EQ(files(), before);
        EXPECT_EQ(held(), held_before);
        EXPECT_TRUE(m_events->lines().empty());
        // Nor does the stores' memory keep any of the reset.
        auto& stores = *m_app.state<desktop::Stores>();
        // Read through the stores and not from disk: values left in memory would otherwise go out
        // with a later save.
        EXPECT_EQ(vocabulary::load_words(stores), words);
        EXPECT_EQ(settings::load_savings(stores).prompts, 3u);
        EXPECT_EQ(settings::settings_to_json(settings::load_settings(stores)), held_before);
    }

    // Must stay above m_dir, which refers to its path, and above m_app: members are destroyed in
    // reverse order, so the folder outlives the application.
    zuvo::test::TempDir m_folder {"reset"};
    const std::filesystem::path& m_dir = m_folder.path;
    desktop::App m_app {std::make_shared<InlineExecutor>()};
    std::shared_ptr<Events> m_events = std::make_shared<Events>();
    std::vector<std::string> m_lines;
    std::vector<settings::Summon> m_applied;
    std::vector<settings::Summon> m_restored;
    // When set, the applier in reset() refuses with this text; empty means that it succeeds.
    std::optional<std::string> m_apply_error;
};

} // namespace

TEST_F(ResetEverything, applies_saves_holds_and_announces_the_defaults_then_empties_words_and_savings)
{
    // The restorer fails the test when called, since a reset that succeeds has no summon to put
    // back.
    auto reset = lib::reset_commands([this](desktop::App&, const settings::Summon& summon, bool) -> Result<void> {
        m_applied.push_back(summon);
        return success();
    }, [](desktop::App&, const settings::Summon&) { ADD_FAILURE() << "nothing to put back"; });
    desktop::Call call {"chat", "reset_everything", OrderedJson::object(), nullptr};
    desktop::CommandContext ctx {m_app, call};
    auto answer = reset.at(0).body(ctx).answer();
    m_app.process_pending();

    ASSERT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(answer.json, k_defaults);
    ASSERT_EQ(m_applied.size(), 1u);
    EXPECT_EQ(m_applied[0], settings::Summon {});
    EXPECT_EQ(held(), k_defaults);
    // The whole list is compared, so a second announcement would fail the test as well.
    EXPECT_EQ(m_events->lines(), std::vector<std::string> {std::string("|settings:changed|") + k_defaults});
    // Parsed values are compared, because the file's layout differs from the one-line text of
    // k_defaults.
    EXPECT_EQ(Json::parse(read("settings.json"))["settings"], settings::settings_to_value(settings::Settings {}));
    EXPECT_EQ(Json::parse(read("vocabulary.json")), Json::parse(R"({"words":[]})"));
    EXPECT_EQ(Json::parse(read("savings.json")),
        Json::parse(R"({"savings":{"entries":[],"prompts":0,"total_in":0,"total_out":0,"total_saved":0}})"));
    ASSERT_FALSE(m_lines.empty());
    EXPECT_NE(m_lines.back().find("[app_lib::settings][INFO] settings, vocabulary and token savings were reset"), std::string::npos)
        << m_lines.back();
}

TEST_F(ResetEverything, a_summon_that_cannot_follow_the_defaults_leaves_all_three_files_untouched)
{
    const auto before = files();
    const auto held_before = held();
    m_apply_error = "Hold-Y needs an X11 session";
    auto reset = this->reset();
    ASSERT_FALSE(reset.ok());
    EXPECT_EQ(reset.error_text(), "Hold-Y needs an X11 session");
    // The expected summon is read after the reset, so this holds only if the held settings are
    // what the restorer was given.
    EXPECT_EQ(m_restored, std::vector<settings::Summon> {m_app.state<settings::SettingsState>()->get().summon})
        << "what the refused apply may have given up is put back";
    EXPECT_EQ(files(), before);
    EXPECT_EQ(held(), held_before);
    EXPECT_TRUE(m_events->lines().empty());

    // Nor does anything of it reach the files later.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(files(), before);
}

TEST_F(ResetEverything, a_refused_write_changes_no_file_puts_the_summon_back_and_holds_nothing)
{
    // Each of the three writes refused in turn (a folder in the place of its temporary file).
    for (const char* blocked : {"settings.json", "vocabulary.json", "savings.json"})
        expect_refused(blocked, vocabulary::Words {"Zuvo", "straße"});

    // Unblocked, the same reset changes all of it.
    auto reset = this->reset();
    ASSERT_TRUE(reset.ok()) << reset.error_text();
    EXPECT_EQ(held(), k_defaults);
    // The events are not cleared between attempts: three refusals and one success leave exactly
    // one announcement.
    EXPECT_EQ(m_events->lines().size(), 1u);
    EXPECT_EQ(Json::parse(read("vocabulary.json")), Json::parse(R"({"words":[]})"));
    EXPECT_EQ(Json::parse(read("savings.json"))["savings"]["prompts"], 0);
}

TEST_F(ResetEverything, a_refused_reset_creates_no_file)
{
    std::filesystem::remove(m_dir / "vocabulary.json");
    // The savings are the last of the three members handed to the stores, so the refusal concerns
    // a file other than the missing one. With its file gone, the word list is expected to load as
    // empty.
    expect_refused("savings.json", {});
    EXPECT_FALSE(std::filesystem::exists(m_dir / "vocabulary.json"));
}
