// The application's command table: exact-name lookup and the run of one row, on the UI thread or
// as a task, with the one catch at the command boundary. Dispatch from the UI thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "desktop/commands.h"

namespace zuvo::desktop {

class CommandTable {
public:
    CommandTable() = default;
    // A name given twice is a programming error and aborts.
    explicit CommandTable(std::vector<CommandSpec> rows);

    bool contains(std::string_view name) const;
    std::size_t size() const { return m_rows ? m_rows->size() : 0; }

    // Runs the row named by `call.command`: false (and no answer) for a name not in the table.
    // A body that throws answers "command {} failed: {}".
    bool dispatch(App&, Call, Responder) const;

private:
    std::shared_ptr<const std::unordered_map<std::string, CommandSpec>> m_rows;
};

} // namespace zuvo::desktop
