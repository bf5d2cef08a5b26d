// The model server commands through the command table, on the fixed address 127.0.0.1:11434.
#include <gtest/gtest.h>

#include "common/task_pool.h"
#include "desktop/app.h"
#include "fake_server.h"
#include "lib/dispatcher.h"
#include "support/command_caller.h"
#include "ollama/commands.h"

using namespace zuvo;
using namespace zuvo::test;

namespace {

// json is the JSON text of the answer or, when ok is false, of the error, so a plain string keeps
// its quotes in the comparisons.
struct Reply {
    bool ok;
    std::string json;
};

class OllamaCommands : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (answers(ollama::k_ollama_base))
            GTEST_SKIP() << "something already answers on 127.0.0.1:11434";
        auto state = ollama::OllamaState::create();
        ASSERT_TRUE(state.ok());
        m_state = *state;
        m_app.states().manage(m_state);
        m_commands.emplace(m_app, lib::command_table());
        setenv("HOME", m_home.path.c_str(), 1);
        unsetenv("USERPROFILE");
    }
    // GoogleTest calls this after a skipped or failed SetUp too, when m_state may still be null.
    // Otherwise it stops a server that a failed test left running, which would hold the port
    // against the next test.
    void TearDown() override
    {
        if (m_state)
            ollama::stop_started_server(*m_state);
    }

    // Without args the command gets an empty object, which is how a test leaves out a required
    // key.
    Reply call(const std::string& command, OrderedJson args = OrderedJson::object())
    {
        auto answer = m_commands->call(command, dump(args));
        return {answer.ok, answer.json};
    }

    TempDir m_home;
    desktop::App m_app {std::make_shared<InlineExecutor>()};
    std::shared_ptr<ollama::OllamaState> m_state;
    std::optional<test::CommandCaller> m_commands;
};

// Both paths lie outside HOME, so the temporary home cannot hide a server installed there.
bool system_install_present()
{
    return std::filesystem::exists("/usr/local/bin/ollama") || std::filesystem::exists("/usr/bin/ollama");
}

} // namespace

TEST_F(OllamaCommands, start_status_list_and_has_on_the_fixed_address)
{
    // The program is put where the commands look under the temporary HOME. It does not run until
    // ollama_start, so the first status is installed.
    ServerProgram program(R"({"version":"0.12.3","models":[{"name":"granite4:3b","size":2099520968}]})",
        m_home.path / ".local/bin/ollama");
    auto status = call("ollama_status");
    EXPECT_TRUE(status.ok);
    EXPECT_EQ(status.json, OrderedJson({{"state", "installed"}, {"path", program.path.string()}}).dump());

    auto started = call("ollama_start");
    EXPECT_EQ(started.json, "\"started\"");
    ASSERT_EQ(program.runs().size(), 1u);
    // The text before the first bar is the process id, which differs from run to run, so the
    // search begins at the bar.
    EXPECT_NE(program.runs()[0].find("|serve|127.0.0.1:11434"), std::string::npos);
    EXPECT_EQ(call("ollama_start").json, "\"already-running\"");

    EXPECT_EQ(call("ollama_status").json, R"({"state":"running","version":"0.12.3"})");
    EXPECT_EQ(call("ollama_list").json, R"([{"name":"granite4:3b","size":2099520968}])");
    // Letter case is ignored, so Granite4:3B finds granite4:3b. A bare granite4 does not stand for
    // the 3b model.
    EXPECT_EQ(call("ollama_has", {{"tag", "Granite4:3B"}}).json, "true");
    EXPECT_EQ(call("ollama_has", {{"tag", "granite4"}}).json, "false");
    auto no_tag = call("ollama_has");
    EXPECT_FALSE(no_tag.ok);
    EXPECT_EQ(no_tag.json, "\"invalid args `tag` for command `ollama_has`: command ollama_has missing required key tag\"");

    // Read before the stop, so that this very process can be checked afterwards.
    auto pid = program.last_pid();
    ollama::stop_started_server(*m_state);
    EXPECT_TRUE(process_gone(pid));
}

TEST_F(OllamaCommands, nothing_installed)
{
    if (system_install_present())
        GTEST_SKIP() << "a model server is installed on this machine";
    EXPECT_EQ(call("ollama_status").json, R"({"state":"missing"})");
    auto start = call("ollama_start");
    EXPECT_FALSE(start.ok);
    EXPECT_EQ(start.json, "\"Ollama is not installed.\"");
    // With no server to ask, the answer is an error and not false, so unknown stays apart from not
    // installed.
    auto has = call("ollama_has", {{"tag", "qwen3"}});
    EXPECT_FALSE(has.ok);
    EXPECT_EQ(has.json, "\"error sending request for url (http://127.0.0.1:11434/api/tags)\"");

    // A server answering from elsewhere is running, yet cannot be started from here.
    FakeServer server("{}", 11434);
    EXPECT_EQ(call("ollama_status").json, R"({"state":"running","version":"0.12.0"})");
    EXPECT_EQ(call("ollama_start").json, "\"Ollama is not installed.\"");
}
