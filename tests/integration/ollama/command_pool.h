// Test helper: the model server commands through the application's dispatch on a real task pool,
// each answer a future ("ok <json>" / "error <json>"), the events kept by a recording sink.
#pragma once

#include <future>
#include <memory>
#include <string>

#include "common/task_pool.h"
#include "desktop/app.h"
#include "desktop/command_table.h"
#include "ollama/commands.h"
#include "support/recording_sink.h"
#include "support/wait_until.h"

namespace zuvo::test {

class CommandPool {
public:
    explicit CommandPool(std::shared_ptr<ollama::OllamaState> state) : state(std::move(state))
    {
        app.states().manage(this->state);
        app.set_event_sink(sink);
        m_commands = desktop::CommandTable(ollama::commands());
    }

    std::future<std::string> call(const std::string& command, OrderedJson args = OrderedJson::object())
    {
        auto answer = std::make_shared<std::promise<std::string>>();
        auto future = answer->get_future();
        desktop::Call c;
        c.command = command;
        c.payload = std::move(args);
        m_commands.dispatch(app, std::move(c), [answer](desktop::Answer a) { answer->set_value((a.ok ? "ok " : "error ") + a.json); });
        return future;
    }
    std::string call_now(const std::string& command, OrderedJson args = OrderedJson::object()) { return call(command, std::move(args)).get(); }

    // Pumps the event posts until `n` events named `name` arrived (false after ten seconds).
    bool events_reach(const std::string& name, std::size_t n)
    {
        return wait_until([&] {
            app.process_pending();
            return sink->named(name).size() >= n;
        }, std::chrono::seconds(10));
    }
    // The payload texts of the events named `name` so far.
    std::vector<std::string> texts(const std::string& name)
    {
        app.process_pending();
        std::vector<std::string> out;
        for (const auto& e : sink->named(name))
            out.push_back(e.text);
        return out;
    }

    desktop::App app {std::make_shared<TaskPool>(4)};
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::shared_ptr<ollama::OllamaState> state;

private:
    desktop::CommandTable m_commands;
};

} // namespace zuvo::test
