// Command rows by name, run where their row says.
#include "desktop/command_table.h"

#include <cstdio>
#include <cstdlib>

#include "common/log.h"
#include "desktop/app.h"

namespace zuvo::desktop {

namespace {

Answer run_body(App& app, const CommandSpec& spec, const Call& call)
{
    CommandContext ctx {app, call};
    try {
        // The outcome is turned into an answer inside the try, so an exception from either step
        // ends as a failure answer. dispatch hands the result to the responder in both cases.
        return spec.body(ctx).answer();
    } catch (const std::exception& e) {
        log::error("app_lib", "command {} failed: {}", spec.name, e.what());
        return Answer::failure_text(zuvo::format("command {} failed: {}", spec.name, e.what()));
    }
}

} // namespace

CommandTable::CommandTable(std::vector<CommandSpec> rows)
{
    auto index = std::make_shared<std::unordered_map<std::string, CommandSpec>>();
    for (auto& spec : rows) {
        auto [it, inserted] = index->emplace(std::string(spec.name), spec);
        // emplace keeps the first row when the name is taken, so without this check the second
        // would be dropped unnoticed.
        if (!inserted) {
            std::fprintf(stderr, "command %s is in the table twice\n", std::string(spec.name).c_str());
            std::abort();
        }
    }
    // From here on the map is shared as const, which lets tasks read their rows without a lock.
    m_rows = std::move(index);
}

bool CommandTable::contains(std::string_view name) const { return m_rows && m_rows->contains(std::string(name)); }

bool CommandTable::dispatch(App& app, Call call, Responder respond) const
{
    // A default-constructed table has no map and behaves as an empty one.
    if (!m_rows)
        return false;
    auto it = m_rows->find(call.command);
    if (it == m_rows->end())
        return false;
    const CommandSpec& spec = it->second;
    // Points into the row itself, so that the argument binding can hold the body to what its row
    // declares.
    call.declared = &spec.args;
    // A Main row is answered before dispatch returns; a task may answer later and from another
    // thread. The task captures the App by reference, so the App must outlive it.
    if (spec.runs == Runs::Main) {
        respond(run_body(app, spec, call));
        return true;
    }
    auto shared_call = std::make_shared<Call>(std::move(call));
    // The rows outlive the task: it holds them, not the table.
    app.tasks().spawn([&app, rows = m_rows, &spec, shared_call, respond = std::move(respond)] {
        respond(run_body(app, spec, *shared_call));
    });
    return true;
}

} // namespace zuvo::desktop
