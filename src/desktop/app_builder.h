// AppBuilder: builds the application from an ordered list of named steps (facilities, managed states,
// handlers), so that the order in which the facilities come up is written down in one place.
// Thread affinity: UI thread, before the loop runs.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/format.h"
#include "common/result.h"
#include "desktop/app.h"

namespace zuvo::desktop {

class AppBuilder {
public:
    using Step = std::function<Result<void>(App&)>;

    explicit AppBuilder(std::shared_ptr<Executor> tasks = nullptr) : m_tasks(std::move(tasks)) {}

    // A facility or handler step; they run in the order they are added.
    AppBuilder& step(std::string name, Step run)
    {
        m_steps.push_back({std::move(name), std::move(run)});
        return *this;
    }

    // A managed state, registered in its place in the order. A second state of a type stops the process.
    template<typename T>
    AppBuilder& manage(std::string name, std::function<Result<std::shared_ptr<T>>()> make)
    {
        return step(std::move(name), [make = std::move(make)](App& app) -> Result<void> {
            auto value = make();
            if (!value.ok())
                return value.error();
            app.states().manage<T>(std::move(value).value(), StateRegistry::OnDuplicate::Abort);
            return success();
        });
    }
    template<typename T>
    AppBuilder& manage(std::string name, std::shared_ptr<T> value)
    {
        return manage<T>(std::move(name), [value]() -> Result<std::shared_ptr<T>> { return value; });
    }

    // The names of the steps in order (tests read the order from here).
    std::vector<std::string> step_names() const
    {
        std::vector<std::string> names;
        for (auto& s : m_steps)
            names.push_back(s.name);
        return names;
    }

    // Runs every step in order; the first failure ends the build with "{step}: {error}".
    Result<std::unique_ptr<App>> build()
    {
        auto app = std::make_unique<App>(m_tasks);
        for (auto& s : m_steps) {
            auto done = s.run(*app);
            if (!done.ok())
                return Error(format("{}: {}", s.name, done.error_text()), done.error().code);
        }
        return app;
    }

private:
    struct NamedStep {
        std::string name;
        Step run;
    };
    std::shared_ptr<Executor> m_tasks;
    std::vector<NamedStep> m_steps;
};

} // namespace zuvo::desktop
