#include "settings/settings_commands.h"

#include <fstream>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

#include "desktop/store.h"

using namespace zuvo;
using namespace zuvo::settings;

namespace {

struct Sent {
    std::string target, event, payload;
};

class Recorder : public desktop::EventSink {
public:
    void deliver(const std::string& target, const std::string& event, const std::string& payload) override { sent.push_back({target, event, payload}); }
    std::vector<Sent> sent;
};

class SettingsCommands : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dir = std::filesystem::temp_directory_path() / ("zuvo-setcmd-" + std::to_string(::getpid()) + "-"
            + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir);
        m_app.states().manage(std::make_shared<desktop::Stores>(m_dir));
        m_app.states().manage(std::make_shared<SettingsState>(Settings {}));
        m_app.states().manage(std::make_shared<SummonPort>(SummonPort {[this](desktop::App&, const Summon& s, bool prompt) -> Result<void> {
            m_applied.push_back({s, prompt});
            if (m_apply_error)
                return Error(*m_apply_error);
            return success();
        }}));
        m_app.set_event_sink(m_events);
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    desktop::Outcome call(std::string_view name, OrderedJson args = OrderedJson::object())
    {
        for (auto& spec : commands()) {
            if (spec.name == name) {
                desktop::Call c;
                c.command = std::string(name);
                c.payload = std::move(args);
                desktop::CommandContext ctx {m_app, c};
                auto out = spec.body(ctx);
                m_app.process_pending();
                return out;
            }
        }
        return desktop::Outcome::failure("missing");
    }
    desktop::Outcome set(const char* settings_json) { return call("set_settings", {{"settings", OrderedJson::parse(settings_json)}}); }
    std::string file()
    {
        std::ifstream in(m_dir / "settings.json", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    Settings held() { return m_app.state<SettingsState>()->get(); }

    std::filesystem::path m_dir;
    desktop::App m_app;
    std::shared_ptr<Recorder> m_events = std::make_shared<Recorder>();
    std::vector<std::pair<Summon, bool>> m_applied;
    std::optional<std::string> m_apply_error;
};

const char* const k_defaults_json =
    R"({"summon":{"mode":"longpress-y","threshold_ms":400,"chord":"CommandOrControl+Shift+Y"},"finalPass":{"enabled":true,"timeout_seconds":20},"microphone":{"device":null},"llm":{"model_id":null},"appearance":{"animations":true}})";

} // namespace

TEST_F(SettingsCommands, get_and_set_answer_store_hold_and_announce_the_sanitised_record)
{
    EXPECT_EQ(dump(call("get_settings").value), k_defaults_json);

    auto empty = set("{}");
    ASSERT_TRUE(empty.ok) << empty.value;
    EXPECT_EQ(dump(empty.value), k_defaults_json);

    auto clamped = set(R"({"summon":{"mode":"chord","threshold_ms":100,"chord":"  Alt + Shift + K  "},"finalPass":{"timeout_seconds":500},"extra":1})");
    ASSERT_TRUE(clamped.ok) << clamped.value;
    const std::string expected =
        R"({"summon":{"mode":"chord","threshold_ms":250,"chord":"Alt + Shift + K"},"finalPass":{"enabled":true,"timeout_seconds":120},"microphone":{"device":null},"llm":{"model_id":null},"appearance":{"animations":true}})";
    EXPECT_EQ(dump(clamped.value), expected) << "inner blanks stay, the ends go";
    EXPECT_EQ(dump(call("get_settings").value), expected);
    EXPECT_EQ(held().summon.threshold_ms, 250u);
    EXPECT_EQ(Json::parse(file())["settings"], settings_to_value(held()));
    auto text = file();
    EXPECT_LT(text.find("\"appearance\""), text.find("\"summon\"")) << "stored sorted";
    ASSERT_EQ(m_events->sent.size(), 2u);
    EXPECT_EQ(m_events->sent[1].event, "settings:changed");
    EXPECT_EQ(m_events->sent[1].target, "") << "to every window";
    EXPECT_EQ(m_events->sent[1].payload, expected);
    ASSERT_EQ(m_applied.size(), 2u);
    EXPECT_EQ(m_applied[1].first.chord, "Alt + Shift + K");
    EXPECT_TRUE(m_applied[1].second) << "the prompt is allowed";

    auto blank = set(R"({"summon":{"chord":" \t "}})");
    EXPECT_EQ(blank.value["summon"]["chord"], "CommandOrControl+Shift+Y");
}

TEST_F(SettingsCommands, refused_input_changes_nothing)
{
    set(R"({"appearance":{"animations":false}})");
    auto before_file = file();
    auto before_events = m_events->sent.size();
    auto before_applied = m_applied.size();
    struct Case { OrderedJson args; std::string answer; };
    const Case cases[] = {
        {OrderedJson::object(), "invalid args `settings` for command `set_settings`: command set_settings missing required key settings"},
        {{{"settings", OrderedJson::parse(R"({"summon":{"threshold_ms":400.0}})")}},
            "invalid args `settings` for command `set_settings`: summon.threshold_ms: invalid type: floating point `400.0`, expected u32"},
        {{{"settings", "chord"}}, "invalid args `settings` for command `set_settings`: Settings: invalid type: string \"chord\", expected struct Settings"},
        {{{"settings", OrderedJson::parse(R"({"summon":{"mode":"chord","chord":"F5"}})")}}, "'F5' needs at least one modifier key (Ctrl, Alt, Shift or Cmd)"},
        {{{"settings", OrderedJson::parse(R"({"summon":{"chord":"F5"}})")}}, "'F5' needs at least one modifier key (Ctrl, Alt, Shift or Cmd)"},
        {{{"settings", OrderedJson::parse(R"({"summon":{"chord":"Shift+"}})")}}, "'Shift+' is not a valid shortcut: Found empty token while parsing hotkey: Shift+"},
        {{{"settings", OrderedJson::parse(R"({"summon":{"chord":"Y+Shift"}})")}},
            "'Y+Shift' is not a valid shortcut: Invalid hotkey format: \"Y+Shift\", an hotkey should have the modifiers first and only one main key, for example: \"Shift + Alt + K\""},
    };
    for (auto& c : cases) {
        auto out = call("set_settings", c.args);
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(out.value, c.answer);
    }
    EXPECT_EQ(file(), before_file);
    EXPECT_EQ(m_events->sent.size(), before_events);
    EXPECT_EQ(m_applied.size(), before_applied) << "nothing reaches the summon";
    EXPECT_FALSE(held().appearance.animations);
}

TEST_F(SettingsCommands, a_failed_apply_or_save_leaves_file_state_and_pages_as_they_were)
{
    set(R"({"appearance":{"animations":false}})");
    auto before_file = file();
    auto before_events = m_events->sent.size();

    m_apply_error = "could not register CommandOrControl+Alt+Z: it is taken by another program";
    auto refused = set(R"({"summon":{"mode":"chord","chord":"CommandOrControl+Alt+Z"}})");
    EXPECT_EQ(refused.value, *m_apply_error);
    EXPECT_EQ(file(), before_file);
    EXPECT_EQ(held().summon.mode, SummonMode::LongpressY);
    m_apply_error.reset();

    std::filesystem::create_directories(m_dir / "settings.json.tmp");
    auto unsaved = set(R"({"summon":{"mode":"chord"}})");
    ASSERT_FALSE(unsaved.ok);
    EXPECT_NE(unsaved.value.get<std::string>().find("settings.json.tmp"), std::string::npos) << unsaved.value;
    EXPECT_EQ(m_applied.back().first.mode, SummonMode::Chord) << "the summon already follows the new record";
    EXPECT_EQ(held().summon.mode, SummonMode::LongpressY);
    EXPECT_FALSE(call("get_settings").value["appearance"]["animations"]);
    EXPECT_EQ(m_events->sent.size(), before_events);
    std::filesystem::remove(m_dir / "settings.json.tmp");
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    m_app.state<desktop::Stores>()->flush();
    EXPECT_EQ(file(), before_file) << "no deferred save writes the refused record later";
}
