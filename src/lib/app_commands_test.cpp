/*
 * Checks the permission answers first as plain functions, with fixed platform objects in place of
 * the real ones, and then through the command table. The second test calls commands by name with
 * JSON text, as a page would, and compares the JSON that comes back. It keeps its stores in a
 * temporary directory, so it can also see that a rejected call left no file behind.
 */
#include "lib/app_commands.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "desktop/app.h"
#include "desktop/store.h"
#include "lib/dispatcher.h"
#include "support/command_caller.h"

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
    // With access missing the call still succeeds, because there is nothing to open.
    EXPECT_TRUE(open_permission_settings(platform::FixedKeyboardAccess(false, false)).ok());
}

TEST(AppCommands, the_command_table_binds_arguments_before_a_command_runs)
{
    // The process id keeps test processes running at the same time out of each other's directory.
    auto dir = std::filesystem::temp_directory_path() / ("zuvo-table-" + std::to_string(::getpid()));
    // A leftover savings.json from an earlier process with the same id would fail the check below
    // that nothing was recorded.
    std::filesystem::remove_all(dir);
    desktop::App app;
    app.states().manage(std::make_shared<desktop::Stores>(dir));
    test::CommandCaller commands(app, command_table());
    auto call = [&](std::string name, const char* args) { return commands.call(name, args); };
    auto missing = call("savings_record", R"({"tokensIn": 10})");
    EXPECT_FALSE(missing.ok);
    // tokensIn is given, so the message names tokensOut, the first key missing. The error is
    // itself a JSON string, hence the quotes inside the raw literal.
    EXPECT_EQ(missing.json, R"("invalid args `tokensOut` for command `savings_record`: command savings_record missing required key tokensOut")");
    EXPECT_FALSE(std::filesystem::exists(dir / "savings.json")) << "nothing was recorded";
    auto mic = call("mic_permission_status", "{}");
    EXPECT_EQ(mic.json, R"("authorized")");
    std::filesystem::remove_all(dir);
}
