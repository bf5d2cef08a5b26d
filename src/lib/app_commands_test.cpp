#include "lib/app_commands.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "desktop/app.h"
#include "desktop/store.h"
#include "lib/dispatcher.h"

using namespace zuvo;
using namespace zuvo::lib;

TEST(AppCommands, permission_answers)
{
    using platform::FixedMicAuthorization;
    using platform::MicPermission;
    EXPECT_EQ(mic_permission_status(FixedMicAuthorization(MicPermission::Authorized)), "authorized");
    EXPECT_EQ(mic_permission_status(FixedMicAuthorization(MicPermission::NotDetermined)), "not-determined");
    EXPECT_EQ(mic_permission_status(FixedMicAuthorization(MicPermission::Denied)), "denied");
    EXPECT_EQ(mic_permission_status(FixedMicAuthorization(MicPermission::Restricted)), "restricted");
    EXPECT_EQ(mic_permission_status(FixedMicAuthorization(MicPermission::Unknown)), "unknown");
    EXPECT_EQ(dump(keyboard_permissions_json(true, false)), R"({"accessibility":true,"input_monitoring":false})");
    EXPECT_EQ(open_permission_settings(platform::FixedKeyboardAccess(true, true)).error_text(), "No permission is missing");
    EXPECT_TRUE(open_permission_settings(platform::FixedKeyboardAccess(false, false)).ok());
}

TEST(AppCommands, the_command_table_binds_arguments_before_a_command_runs)
{
    auto dir = std::filesystem::temp_directory_path() / ("zuvo-table-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    desktop::App app;
    app.states().manage(std::make_shared<desktop::Stores>(dir));
    auto handler = make_command_handler(app, command_table());
    auto call = [&](std::string name, const char* args) {
        desktop::Call c;
        c.command = name;
        c.payload = OrderedJson::parse(args);
        std::optional<desktop::Answer> answer;
        EXPECT_TRUE(handler(std::move(c), [&](desktop::Answer a) { answer = a; }));
        return answer.value_or(desktop::Answer {false, "\"no answer\""});
    };
    auto missing = call("savings_record", R"({"tokensIn": 10})");
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.json, R"("invalid args `tokensOut` for command `savings_record`: command savings_record missing required key tokensOut")");
    EXPECT_FALSE(std::filesystem::exists(dir / "savings.json")) << "nothing was recorded";
    auto mic = call("mic_permission_status", "{}");
    EXPECT_EQ(mic.json, R"("authorized")");
    std::filesystem::remove_all(dir);
}

#include <fstream>

#include "settings/savings.h"
#include "settings/settings_commands.h"

namespace {

class ResetEverything : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dir = std::filesystem::temp_directory_path() / ("zuvo-reset-" + std::to_string(::getpid()));
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir);
        write("settings.json", R"({"settings":{"summon":{"mode":"chord","threshold_ms":700}}})");
        write("vocabulary.json", R"({"words":["Kubernetes"]})");
        write("savings.json", R"({"savings":{"prompts":3}})");
        m_app.states().manage(std::make_shared<desktop::Stores>(m_dir));
        m_app.states().manage(std::make_shared<settings::SettingsState>(settings::load_settings(*m_app.state<desktop::Stores>())));
        m_app.states().manage(std::make_shared<settings::SummonPort>(settings::SummonPort {
            [this](desktop::App&, const settings::Summon&, bool) -> Result<void> {
                if (m_refuse)
                    return Error("the keyboard hook could not start");
                return success();
            }}));
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }
    void write(const std::string& name, const std::string& text) { std::ofstream(m_dir / name, std::ios::binary) << text; }
    std::string read(const std::string& name)
    {
        std::ifstream in(m_dir / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::filesystem::path m_dir;
    desktop::App m_app;
    bool m_refuse = false;
};

} // namespace

TEST_F(ResetEverything, refused_summon_leaves_every_file_untouched)
{
    m_refuse = true;
    auto reset = reset_everything(m_app);
    ASSERT_FALSE(reset.ok());
    EXPECT_EQ(reset.error_text(), "the keyboard hook could not start");
    EXPECT_EQ(read("settings.json"), R"({"settings":{"summon":{"mode":"chord","threshold_ms":700}}})");
    EXPECT_EQ(read("vocabulary.json"), R"({"words":["Kubernetes"]})");
    EXPECT_EQ(read("savings.json"), R"({"savings":{"prompts":3}})");
    EXPECT_EQ(m_app.state<settings::SettingsState>()->get().summon.threshold_ms, 700u);
}

TEST_F(ResetEverything, puts_back_defaults_an_empty_list_and_zero_savings)
{
    auto reset = reset_everything(m_app);
    ASSERT_TRUE(reset.ok()) << reset.error_text();
    EXPECT_EQ(*reset, settings::Settings {});
    EXPECT_EQ(m_app.state<settings::SettingsState>()->get(), settings::Settings {});
    EXPECT_EQ(Json::parse(read("settings.json"))["settings"], settings::settings_to_value(settings::Settings {}));
    EXPECT_EQ(Json::parse(read("vocabulary.json"))["words"], Json::array());
    EXPECT_EQ(Json::parse(read("savings.json"))["savings"], Json::parse(R"({"entries":[],"prompts":0,"total_in":0,"total_out":0,"total_saved":0})"));
}
