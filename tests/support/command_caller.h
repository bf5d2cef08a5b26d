// Test helper: calls commands by name through the same table and dispatch the application uses.
#pragma once

#include <chrono>
#include <string>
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

} // namespace zuvo::test
