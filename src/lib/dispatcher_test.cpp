#include "lib/dispatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <thread>

using namespace zuvo::desktop;
using zuvo::OrderedJson;

namespace {

// A test-only command that binds two unsigned 32-bit arguments, like the savings record.
std::vector<CommandSpec> test_table(std::atomic<int>& body_runs)
{
    auto body = [&body_runs](CommandContext& c) {
        ZUVO_ARG(tokens_in, arg_u32(c.call, "tokensIn"));
        ZUVO_ARG(tokens_out, arg_u32(c.call, "tokensOut"));
        body_runs++;
        return Outcome::success(std::uint64_t(tokens_in) + tokens_out);
    };
    return {
        {"savings_record", Runs::Main, body},
        {"savings_task", Runs::Task, body},
        {"throws", Runs::Main, [](CommandContext&) -> Outcome { throw std::runtime_error("boom"); }},
    };
}

struct Answered {
    std::vector<Answer> answers;
    Responder responder() { return [this](Answer a) { answers.push_back(std::move(a)); }; }
};

Call call(const char* command, const char* json)
{
    Call c;
    c.command = command;
    c.payload = OrderedJson::parse(json);
    return c;
}

} // namespace

TEST(Dispatcher, binding_errors_stop_the_body_with_the_shared_frames)
{
    struct Case {
        const char* payload;
        const char* error; // empty: success
    };
    const Case cases[] = {
        {R"({"tokensIn":10,"tokensOut":2,"extra":true})", ""},
        {R"({"tokensIn":10})",
            "invalid args `tokensOut` for command `savings_record`: command savings_record missing required key tokensOut"},
        {R"([10,2])",
            "invalid args `tokensIn` for command `savings_record`: command savings_record missing required key tokensIn"},
        {R"({"tokensIn":-1,"tokensOut":"x"})", "invalid args `tokensIn` for command `savings_record`: "},
        {R"({"tokensIn":4294967296,"tokensOut":2})", "invalid args `tokensIn` for command `savings_record`: "},
        {R"({"tokensIn":"10","tokensOut":2})", "invalid args `tokensIn` for command `savings_record`: "},
        {R"({"tokensIn":4294967295,"tokensOut":1.5})", "invalid args `tokensOut` for command `savings_record`: "},
    };
    std::atomic<int> runs {0};
    App app(std::make_shared<zuvo::InlineExecutor>());
    auto handler = zuvo::lib::make_command_handler(app, test_table(runs));
    int successes = 0;
    for (const auto& c : cases) {
        Answered a;
        ASSERT_TRUE(handler(call("savings_record", c.payload), a.responder()));
        ASSERT_EQ(a.answers.size(), 1u) << c.payload; // answered before the handler returned
        if (std::string_view(c.error).empty()) {
            EXPECT_TRUE(a.answers[0].ok) << a.answers[0].json;
            EXPECT_EQ(a.answers[0].json, "12");
            successes++;
            continue;
        }
        EXPECT_FALSE(a.answers[0].ok) << c.payload;
        auto text = OrderedJson::parse(a.answers[0].json).get<std::string>();
        EXPECT_EQ(text.rfind(c.error, 0), 0u) << text;
        if (std::string_view(c.error).ends_with(": ")) {
            EXPECT_GT(text.size(), std::string_view(c.error).size()) << "the reader's explanation follows";
        }
    }
    EXPECT_EQ(runs.load(), successes);

    Answered bytes;
    Call raw;
    raw.command = "savings_record";
    raw.payload = RawBody {"abc", {}};
    ASSERT_TRUE(handler(raw, bytes.responder()));
    EXPECT_EQ(OrderedJson::parse(bytes.answers.at(0).json).get<std::string>(),
        "invalid args `tokensIn` for command `savings_record`: command savings_record expected a value for key tokensIn but the IPC call used a bytes payload");
}

TEST(Dispatcher, names_match_exactly)
{
    std::atomic<int> runs {0};
    App app(std::make_shared<zuvo::InlineExecutor>());
    auto handler = zuvo::lib::make_command_handler(app, test_table(runs));
    for (const char* name : {"Savings_record", "savings_record ", " savings_record", "savings", ""}) {
        Answered a;
        EXPECT_FALSE(handler(call(name, R"({"tokensIn":1,"tokensOut":1})"), a.responder())) << name;
        EXPECT_TRUE(a.answers.empty());
    }
    EXPECT_EQ(runs.load(), 0);
    EXPECT_EQ(command_not_found("Savings_record"), "Command Savings_record not found");
}

TEST(Dispatcher, task_commands_run_off_the_calling_thread_and_answer_once)
{
    std::atomic<int> runs {0};
    auto pool = std::make_shared<zuvo::TaskPool>(4);
    App app(pool);
    auto handler = zuvo::lib::make_command_handler(app, test_table(runs));
    std::mutex mutex;
    std::multiset<std::string> answers;
    std::set<std::thread::id> threads;
    std::atomic<int> done {0};
    for (int i = 0; i < 200; ++i) {
        std::string json = R"({"tokensIn":)" + std::to_string(i) + R"(,"tokensOut":0})";
        ASSERT_TRUE(handler(call("savings_task", json.c_str()), [&](Answer a) {
            std::lock_guard lock(mutex);
            answers.insert(a.json);
            threads.insert(std::this_thread::get_id());
            done++;
        }));
    }
    Answered bad;
    ASSERT_TRUE(handler(call("savings_task", "{}"), [&](Answer a) {
        std::lock_guard lock(mutex);
        bad.answers.push_back(a);
        done++;
    }));
    while (done.load() < 201)
        std::this_thread::yield();
    EXPECT_EQ(answers.size(), 200u);
    EXPECT_EQ(answers.count("199"), 1u);
    EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
    ASSERT_EQ(bad.answers.size(), 1u);
    EXPECT_FALSE(bad.answers[0].ok); // the task reports its own binding error
}

TEST(Dispatcher, a_failing_body_still_answers)
{
    std::atomic<int> runs {0};
    App app(std::make_shared<zuvo::InlineExecutor>());
    auto handler = zuvo::lib::make_command_handler(app, test_table(runs));
    Answered a;
    ASSERT_TRUE(handler(call("throws", "{}"), a.responder()));
    ASSERT_EQ(a.answers.size(), 1u);
    EXPECT_FALSE(a.answers[0].ok);
    EXPECT_EQ(a.answers[0].json, R"("command throws failed: boom")");
}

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
