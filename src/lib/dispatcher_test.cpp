#include "lib/dispatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

using namespace zuvo::desktop;

TEST(Dispatcher, the_application_table_has_each_name_once)
{
    std::set<std::string_view> names;
    for (const auto& spec : zuvo::lib::command_table())
        EXPECT_TRUE(names.insert(spec.name).second) << spec.name;
    for (auto name : {"show_chat", "hide_chat", "focus_chat"})
        EXPECT_TRUE(names.contains(name)) << name;
}

TEST(Dispatcher, every_command_of_the_system_is_routed_on_its_side)
{
    // The whole command set: every name is in the table, on this side, and nothing else is.
    const std::map<std::string_view, Runs> system {
        {"quit_app", Runs::Main}, {"show_chat", Runs::Main}, {"hide_chat", Runs::Main}, {"focus_chat", Runs::Main},
        {"show_context_menu", Runs::Main}, {"get_settings", Runs::Main}, {"set_settings", Runs::Main},
        {"reset_everything", Runs::Main}, {"get_vocabulary", Runs::Main}, {"set_vocabulary", Runs::Main},
        {"add_vocabulary", Runs::Main}, {"vocabulary_import", Runs::Task}, {"vocabulary_export", Runs::Task},
        {"get_savings", Runs::Main}, {"savings_record", Runs::Main}, {"audio_start", Runs::Main},
        {"audio_stop", Runs::Main}, {"audio_clear", Runs::Main}, {"audio_list_devices", Runs::Main},
        {"stt_start", Runs::Task}, {"stt_stop", Runs::Task}, {"final_pass_run", Runs::Task},
        {"ollama_status", Runs::Task}, {"ollama_start", Runs::Task}, {"ollama_install", Runs::Task},
        {"ollama_pull", Runs::Task}, {"ollama_cancel_pull", Runs::Main}, {"ollama_list", Runs::Task},
        {"ollama_has", Runs::Task}, {"list_models", Runs::Main}, {"download_model", Runs::Task},
        {"cancel_download", Runs::Main}, {"llm_options_list", Runs::Main}, {"select_model_tier", Runs::Main},
        {"get_hardware_profile", Runs::Main}, {"get_setup_state", Runs::Main}, {"save_setup_state", Runs::Main},
        {"setup_mock_enabled", Runs::Main}, {"mic_permission_status", Runs::Main},
        {"mic_request_permission", Runs::Task}, {"hotkey_permission_status", Runs::Main},
        {"hotkey_request_permission", Runs::Task}, {"open_permission_settings", Runs::Main},
        {"get_notice", Runs::Main}, {"summon_set_paused", Runs::Main}, {"take_launch_summon", Runs::Main},
        {"summon_capture_start", Runs::Main}, {"summon_capture_end", Runs::Main},
        {"summon_listener_ensure", Runs::Task}, {"attachment_from_path", Runs::Task},
        {"attachment_from_bytes", Runs::Task}, {"check_for_update", Runs::Task}, {"download_update", Runs::Task},
        {"cancel_update_download", Runs::Main}, {"install_update", Runs::Task}, {"open_release_page", Runs::Main},
    };
    ASSERT_EQ(system.size(), 56u);
    EXPECT_EQ(std::count_if(system.begin(), system.end(), [](const auto& row) { return row.second == Runs::Main; }), 36);
    std::set<std::string_view> routed;
    for (const auto& spec : zuvo::lib::command_table()) {
        auto row = system.find(spec.name);
        ASSERT_NE(row, system.end()) << spec.name << " is no command of the application";
        EXPECT_EQ(spec.runs, row->second) << spec.name;
        routed.insert(spec.name);
    }
    for (const auto& row : system)
        EXPECT_TRUE(routed.contains(row.first)) << row.first << " is not routed";
}
