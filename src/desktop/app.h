// App: the application object — managed states, the UI-thread loop, tasks, events and exit.
// Thread affinity: methods marked "any thread" are safe from every thread; the rest are UI thread only.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/result.h"
#include "common/task_pool.h"
#include "desktop/commands.h"
#include "desktop/state_registry.h"

// GLib's own declaration, so that this header needs no GLib include.
typedef struct _GMainLoop GMainLoop;

namespace zuvo::desktop {

// Where events for the pages go; the web host provides it once windows exist.
class EventSink {
public:
    virtual ~EventSink() = default;
    // UI thread. An empty `target` means every window.
    virtual void deliver(const std::string& target, const std::string& event, const std::string& payload_json) = 0;
};

enum class RunEvent { Ready, ExitRequested, Exit };

class App {
public:
    explicit App(std::shared_ptr<Executor> tasks = nullptr);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Managed states (any thread).
    StateRegistry& states() { return m_states; }
    template<typename T>
    std::shared_ptr<T> state() const { return m_states.get<T>(); }

    // The asynchronous runtime: task commands and their blocking work (any thread).
    Executor& tasks() { return *m_tasks; }

    // Runs `fn` on the UI thread's loop (any thread).
    void post_to_ui(std::function<void()> fn);
    bool on_ui_thread() const;

    // Events to the pages (any thread): payload is JSON text, forwarded unparsed.
    void emit(std::string event, std::string payload_json = "null");
    void emit_to(std::string label, std::string event, std::string payload_json = "null");
    void set_event_sink(std::shared_ptr<EventSink> sink);

    // The setup step, installed while the application is built.
    void set_setup(std::function<Result<void>(App&)> setup) { m_setup = std::move(setup); }
    void set_run_event_handler(std::function<void(App&, RunEvent)> handler) { m_run_event_handler = std::move(handler); }
    // Called at exit, before the run handler's Exit event (flushes stores and the like).
    void add_exit_hook(std::function<void()> hook);

    // Runs the loop: the setup step once it is ready, then events until exit(). Returns the exit code.
    int run();
    // Ends the loop with `code` (any thread). The first request wins.
    void exit(int code);
    // SIGINT, SIGTERM and SIGHUP end the loop through exit(0), the same clean path as Quit; one that
    // was caught before this call (catch_exit_signals) is acted on now.
    void route_exit_signals();
    bool exiting() const { return m_exit_requested.load(); }

    // Runs what is pending on the UI loop without blocking (tests without a running loop).
    void process_pending();

private:
    StateRegistry m_states;
    std::shared_ptr<Executor> m_tasks;
    std::shared_ptr<EventSink> m_sink;
    std::function<Result<void>(App&)> m_setup;
    std::function<void(App&, RunEvent)> m_run_event_handler;
    std::vector<std::function<void()>> m_exit_hooks;
    std::thread::id m_ui_thread;
    std::atomic<bool> m_exit_requested {false};
    std::atomic<int> m_exit_code {0};
    struct LoopDeleter {
        void operator()(GMainLoop*) const;
    };
    std::unique_ptr<GMainLoop, LoopDeleter> m_loop;
    std::shared_ptr<void> m_alive = std::make_shared<int>(0);
};

// Takes SIGINT, SIGTERM and SIGHUP from their default action (which ends the process on the spot) for
// the rest of the process. Until an App routes them, one that arrives is kept for it. Call it first
// thing: building the application takes long enough for a signal to arrive meanwhile.
void catch_exit_signals();

// Holds SIGINT, SIGTERM and SIGHUP back (kept pending), or lets them through again. Across an exec into
// another program: the handlers go with the old image, and a stop request in between must wait for the
// new one's catch_exit_signals instead of ending the process on the spot.
void hold_exit_signals(bool hold);

} // namespace zuvo::desktop
