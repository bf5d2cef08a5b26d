// Test helper: the model server commands through the application's dispatch on a real task pool,
// each answer a future ("ok <json>" / "error <json>"), the events kept by a recording sink.
#pragma once

#include <future>
#include <memory>
#include <string>
#include <thread>

#include "common/task_pool.h"
#include "desktop/app.h"
#include "desktop/command_table.h"
#include "ollama/commands.h"
#include "support/recording_sink.h"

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

    // Pumps the event posts until `n` events named `name` arrived.
    bool events_reach(const std::string& name, std::size_t n)
    {
        for (int i = 0; i < 400; ++i) {
            app.process_pending();
            if (sink->named(name).size() >= n)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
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
