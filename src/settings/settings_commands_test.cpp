/*
 * Drives get_settings and set_settings through their command table, with real stores on a
 * temporary folder and a fake in place of the summon code. Each test sends JSON arguments and then
 * compares the places a change can reach: the answer, settings.json, the held record, the calls
 * made to the fake and the events sent. Refusals are checked by taking the file and held record
 * beforehand and expecting both unchanged. The fixture registers the stores and the held record
 * before a command runs, because the commands look both up in the app.
 */
#include "settings/settings_commands.h"

#include <fstream>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

#include "desktop/app.h"
#include "desktop/shortcuts.h"
#include "support/recording_sink.h"
#include "desktop/store.h"
#include "support/temp_dir.h"
#include "support/command_caller.h"

using namespace zuvo;
using namespace zuvo::settings;

namespace {

using Events = test::RecordingSink;

// Builds device names on either side of the length limit.
std::string repeat(std::string_view text, std::size_t times)
{
    std::string out;
    for (std::size_t i = 0; i < times; ++i)
        out += text;
    return out;
}

// The summon code as the commands see it: records what it was asked and fails on request.
struct FakeSummon {
    // Both lists keep the order of the calls. A test clears them between steps so that it counts
    // only the calls of the step at hand.
    std::vector<Summon> applied;
    std::vector<Summon> restored;
    std::optional<std::string> fail;
    int fail_code = 0;
    // The function captures this, so the fake must stay in place for as long as the command table
    // that holds it.
    SummonApplier applier()
    {
        return [this](desktop::App&, const Summon& summon, bool prompt_allowed) -> Result<void> {
            EXPECT_TRUE(prompt_allowed);
            // Recorded before the failure is returned, so a refused apply still counts as a call.
            applied.push_back(summon);
            if (fail)
                return Error(*fail, fail_code);
            return success();
        };
    }
    SummonRestorer restorer()
    {
        return [this](desktop::App&, const Summon& summon) { restored.push_back(summon); };
    }
};

// Compared as text, so it pins the member order and the compact form as well as the default
// values.
constexpr const char* k_defaults = R"({"summon":{"mode":"longpress-y","threshold_ms":400,"chord":"CommandOrControl+Shift+Y"},)"
                                   R"("finalPass":{"enabled":true,"timeout_seconds":20},"microphone":{"device":null},)"
                                   R"("llm":{"model_id":null},"appearance":{"animations":true}})";

class SettingsCommands : public ::testing::Test {
protected:
    // The held record starts as plain defaults and no file exists yet, so the first get_settings
    // answers k_defaults.
    void SetUp() override
    {
        m_app.states().manage(std::make_shared<desktop::Stores>(m_dir, std::chrono::milliseconds(20)));
        m_app.states().manage(std::make_shared<SettingsState>(Settings {}));
        m_app.set_event_sink(m_events);
    }

    // Runs a command through its table entry; the answer's ok flag and JSON text.
    desktop::Answer call(const char* name, const std::string& args)
    {
        auto answer = test::run_row(m_app, m_table, name, OrderedJson::parse(args), "chat").answer();
        // Events are queued, not delivered at once; this lets them reach the sink before the test
        // looks at it.
        m_app.process_pending();
        return answer;
    }
    // Read afresh from disk at each call, past the store's memory. A file that does not exist
    // gives an empty string.
    std::string file()
    {
        std::ifstream in(m_dir / "settings.json", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Reads the state directly, so a check on it does not depend on the get_settings command.
    std::string held() { return settings_to_json(m_app.state<SettingsState>()->get()); }

    // Members are initialised in this order: the folder before the path inside it, and the fake
    // before the table whose initialiser calls it.
    zuvo::test::TempDir m_folder {"setcmd"};
    const std::filesystem::path m_dir = m_folder / "data"; // made by the code under test
    desktop::App m_app {std::make_shared<InlineExecutor>()};
    std::shared_ptr<Events> m_events = std::make_shared<Events>();
    FakeSummon m_summon;
    std::vector<desktop::CommandSpec> m_table = settings_commands(m_summon.applier(), m_summon.restorer());
};

} // namespace

TEST_F(SettingsCommands, a_change_is_applied_saved_held_and_announced_with_the_sanitised_record)
{
    EXPECT_EQ(call("get_settings", "{}").json, k_defaults);

    // One call covers several rules: 100 rises to 250, 500 drops to 120, the missing
    // finalPass.enabled keeps true, the empty model id becomes null and the unknown member "extra"
    // is ignored.
    auto answer = call("set_settings",
        R"({"settings":{"summon":{"mode":"chord","threshold_ms":100,"chord":"  Alt + Shift+K "},"finalPass":{"timeout_seconds":500},)"
        R"("microphone":{"device":"  USB Mic  "},"llm":{"model_id":""},"appearance":{"animations":false},"extra":1}})");
    const std::string expected = R"({"summon":{"mode":"chord","threshold_ms":250,"chord":"Alt + Shift+K"},)"
                                 R"("finalPass":{"enabled":true,"timeout_seconds":120},"microphone":{"device":"USB Mic"},)"
                                 R"("llm":{"model_id":null},"appearance":{"animations":false}})";
    ASSERT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(answer.json, expected) << "declaration order, clamped and trimmed; inner blanks of the chord kept";
    EXPECT_EQ(call("get_settings", "{}").json, expected);
    // An assertion, not an expectation, because the next lines index the first element.
    ASSERT_EQ(m_summon.applied.size(), 1u);
    // The summon code receives the sanitised section, not the blanks and the 100 that were sent.
    EXPECT_EQ(m_summon.applied[0].chord, "Alt + Shift+K");
    EXPECT_EQ(m_summon.applied[0].threshold_ms, 250u);
    EXPECT_TRUE(m_summon.restored.empty());
    EXPECT_EQ(m_events->lines(), std::vector<std::string> {"|settings:changed|" + expected}) << "to every window";

    // The stored form: members sorted at every level.
    auto text = file();
    // This comparison does not depend on how members were ordered in the file, hence the searches
    // in the raw text below.
    auto stored = Json::parse(text)["settings"];
    EXPECT_EQ(stored, settings_to_value(m_app.state<SettingsState>()->get()));
    const char* sorted[] = {"\"appearance\"", "\"finalPass\"", "\"llm\"", "\"microphone\"", "\"summon\""};
    for (std::size_t i = 1; i < std::size(sorted); ++i)
        EXPECT_LT(text.find(sorted[i - 1]), text.find(sorted[i])) << text;
    // The mode's value is "chord" as well, but the first match is the member name, since chord
    // sorts before mode.
    EXPECT_LT(text.find("\"chord\""), text.find("\"mode\""));
    EXPECT_LT(text.find("\"mode\""), text.find("\"threshold_ms\""));

    // An empty record and a chord of blanks store the full defaults.
    auto reset = call("set_settings", R"({"settings":{"summon":{"chord":" \t "}}})");
    // A record is built from the defaults, not merged into the held one: the device, the time
    // limit and the animations set above are gone although this call names only the chord.
    EXPECT_EQ(reset.json, k_defaults);
    EXPECT_EQ(call("set_settings", R"({"settings":{}})").json, k_defaults);
    EXPECT_EQ(call("set_settings", R"({"settings":[]})").json, k_defaults);
}

TEST_F(SettingsCommands, refused_arguments_and_chords_change_nothing)
{
    // Starts from a record that differs from the defaults, so a refusal that reset anything would
    // show; it also makes sure the file exists.
    ASSERT_TRUE(call("set_settings", R"({"settings":{"appearance":{"animations":false}}})").ok);
    const auto file_before = file();
    const auto held_before = held();
    m_events->clear();
    m_summon.applied.clear();

    // An expected answer that ends in a space is only the start of the text; the others must match
    // in full.
    struct Case { std::string args; std::string answer; };
    const std::string invalid_format = "Invalid hotkey format: \"{}\", an hotkey should have the modifiers first and only one main key, "
                                       "for example: \"Shift + Alt + K\"";
    auto fmt = [&](std::string chord) { return format(invalid_format, chord); };
    // The cases follow the order of the checks: a missing argument, a value that cannot be read,
    // then the chord. The F5 case uses longpress-y to show that the chord is tested in that mode
    // too. The last case fails on length before its default chord is looked at.
    const Case cases[] = {
        {R"({})", "invalid args `settings` for command `set_settings`: command set_settings missing required key settings"},
        {R"({"Settings":{}})", "invalid args `settings` for command `set_settings`: command set_settings missing required key settings"},
        {R"({"settings":null})", "invalid args `settings` for command `set_settings`: "},
        {R"({"settings":{"summon":{"threshold_ms":400.0}}})", "invalid args `settings` for command `set_settings`: "},
        {R"({"settings":{"summon":{"mode":"Chord"}}})", "invalid args `settings` for command `set_settings`: "},
        {R"({"settings":[{},{},{},{},{},{}]})", "invalid args `settings` for command `set_settings`: "},
        {R"({"settings":{"summon":{"chord":"Shift+"}}})", "'Shift+' is not a valid shortcut: Found empty token while parsing hotkey: Shift+"},
        {R"({"settings":{"summon":{"mode":"longpress-y","chord":"F5"}}})", "'F5' needs at least one modifier key (Ctrl, Alt, Shift or Cmd)"},
        {R"({"settings":{"summon":{"mode":"chord","chord":"K+Shift"}}})", "'K+Shift' is not a valid shortcut: " + fmt("K+Shift")},
        {R"({"settings":{"summon":{"mode":"chord","chord":"Ctrl+Nope"}}})", "'Ctrl+Nope' is not a valid shortcut: "},
        // Kept whole, never cut, so a name past the bound is refused (two-byte characters count once).
        {R"({"settings":{"microphone":{"device":")" + repeat("\u00e9", 4097) + R"("}}})",
            "invalid args `settings` for command `set_settings`: microphone.device: longer than 4096 characters"},
    };
    for (const auto& c : cases) {
        auto answer = call("set_settings", c.args);
        EXPECT_FALSE(answer.ok) << c.args;
        // A refusal is sent as a JSON string, so it is parsed to remove the quotes and escapes
        // before comparing.
        auto text = OrderedJson::parse(answer.json).get<std::string>();
        if (c.answer.back() == ' ')
            EXPECT_EQ(text.rfind(c.answer, 0), 0u) << text;
        else
            EXPECT_EQ(text, c.answer);
        // Checked after each case, so the message names the arguments that caused a change.
        EXPECT_EQ(file(), file_before) << c.args;
        EXPECT_EQ(held(), held_before);
    }
    EXPECT_TRUE(m_summon.applied.empty()) << "the summon is not touched before the record and chord pass";
    EXPECT_TRUE(m_events->lines().empty());

    // Exactly at the bound: 4096 characters are accepted although they take 8192 bytes, which
    // shows that the limit counts characters.
    const std::string longest = repeat("\u00e9", 4096);
    auto kept = call("set_settings", R"({"settings":{"microphone":{"device":")" + longest + R"("}}})");
    ASSERT_TRUE(kept.ok);
    EXPECT_EQ(m_app.state<SettingsState>()->get().microphone.device->size(), 2 * 4096u);
}

TEST_F(SettingsCommands, a_failed_apply_or_save_leaves_file_held_record_and_pages_as_they_were)
{
    // Turns finalPass off but leaves the summon section at its defaults; the last refusal below
    // relies on that.
    ASSERT_TRUE(call("set_settings", R"({"settings":{"finalPass":{"enabled":false}}})").ok);
    const auto file_before = file();
    const auto held_before = held();
    m_events->clear();

    // The summon code refuses: its text is the answer, and the summon it may have given up on the way
    // (the chord before the refused one) is put back.
    m_summon.fail = "could not register 'Alt+K': the chord is taken";
    auto refused = call("set_settings", R"({"settings":{"summon":{"mode":"chord","chord":"Alt+K"}}})");
    // With a code of 0 the answer is the bare text; the same refusal with k_chord_taken becomes an
    // object further down.
    EXPECT_EQ(refused.json, R"("could not register 'Alt+K': the chord is taken")");
    // The restorer gets the held section, not the refused one, and gets it once. It runs because
    // the two differ in mode and chord.
    EXPECT_EQ(m_summon.restored, std::vector<Summon> {m_app.state<SettingsState>()->get().summon});
    m_summon.restored.clear();
    EXPECT_EQ(file(), file_before);
    EXPECT_EQ(held(), held_before);
    EXPECT_EQ(call("get_settings", "{}").json, held_before);
    // A chord that another program holds is told apart, so that a page can offer another one.
    m_summon.fail_code = desktop::k_chord_taken;
    auto taken = call("set_settings", R"({"settings":{"summon":{"mode":"chord","chord":"Alt+K"}}})");
    EXPECT_EQ(taken.json, R"({"kind":"chord-taken","message":"could not register 'Alt+K': the chord is taken"})");
    EXPECT_EQ(held(), held_before);
    // The fake accepts again from here on, so the next failure can only come from the save.
    m_summon.restored.clear();
    m_summon.fail.reset();
    m_summon.fail_code = 0;

    // The save fails after the summon followed the new record: the held record's summon is put back.
    std::filesystem::create_directories(m_dir / "settings.json.tmp");
    m_summon.applied.clear();
    // The directory just created occupies the name of the store's temporary file, so the write
    // fails after the apply has succeeded.
    auto unsaved = call("set_settings", R"({"settings":{"summon":{"mode":"chord","chord":"Alt+K"}}})");
    EXPECT_FALSE(unsaved.ok);
    EXPECT_NE(unsaved.json.find("settings.json.tmp"), std::string::npos) << "the store's own text: " << unsaved.json;
    // The apply runs before the save, so the new chord had already taken effect and has to be
    // undone.
    ASSERT_EQ(m_summon.applied.size(), 1u);
    EXPECT_EQ(m_summon.applied[0].mode, SummonMode::Chord);
    EXPECT_EQ(m_summon.restored, std::vector<Summon> {m_app.state<SettingsState>()->get().summon});
    EXPECT_EQ(held(), held_before);
    EXPECT_EQ(call("get_settings", "{}").json, held_before);
    // Covers all the failures so far: the announcement comes only after a successful save.
    EXPECT_TRUE(m_events->lines().empty());

    // A refused change that leaves the summon as it is has nothing to put back.
    m_summon.applied.clear();
    m_summon.restored.clear();
    // The directory is still in the way, so this save fails too. The record sent has the default
    // summon, which equals the held one.
    EXPECT_FALSE(call("set_settings", R"({"settings":{"appearance":{"animations":false}}})").ok);
    // The apply is called even for an unchanged summon section; only the restore is skipped when
    // the two agree.
    EXPECT_EQ(m_summon.applied.size(), 1u);
    EXPECT_TRUE(m_summon.restored.empty());
    EXPECT_EQ(held(), held_before);

    // Nothing of the failed records reaches the file later: not with the deferred save, not at exit.
    std::filesystem::remove(m_dir / "settings.json.tmp");
    // Waits well past the 20 ms the fixture gave the stores, then flushes, so that a refused
    // record left in the store's memory would have reached the file by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    m_app.state<desktop::Stores>()->flush();
    EXPECT_EQ(file(), file_before);
    // A second set of stores on the same folder has to read from disk, as the next start would, so
    // it shows what was really written.
    desktop::Stores fresh(m_dir);
    EXPECT_EQ(settings_to_json(load_settings(fresh)), held_before);
}
