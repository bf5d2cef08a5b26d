// Test helper: calls commands by name through the same table and dispatch the application uses.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app.h"
#include "desktop/command_table.h"
#include "desktop/commands.h"

namespace zuvo::test {

class CommandCaller {
public:
    CommandCaller(desktop::App& app, std::vector<desktop::CommandSpec> rows);

    // Runs `command` with the JSON text `args` as window `window` would, and waits (pumping the
    // UI loop of this thread) for its one answer. An unknown name answers "Command {} not found";
    // no answer within `limit` fails the test.
    desktop::Answer call(const std::string& command, const std::string& args = "{}", const std::string& window = "main",
                         std::chrono::milliseconds limit = std::chrono::seconds(10));
    // The same with a raw-byte payload.
    desktop::Answer call_raw(const std::string& command, desktop::RawBody body, const std::string& window = "main",
                             std::chrono::milliseconds limit = std::chrono::seconds(10));

    const desktop::CommandTable& table() const { return m_table; }

private:
    desktop::Answer run(desktop::Call call, std::chrono::milliseconds limit);
    desktop::App& m_app;
    desktop::CommandTable m_table;
};

// Runs the body of the row named `command` directly on this thread (no dispatch, whatever its Runs),
// as window `window`: for tests of what a body answers. A missing row fails the test.
desktop::Outcome run_row(desktop::App& app, const std::vector<desktop::CommandSpec>& rows, std::string_view command,
                         OrderedJson args = OrderedJson::object(), const std::string& window = "");

} // namespace zuvo::test
