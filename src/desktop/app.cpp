// App over GLib's default main context: posts, events and the exit path.
#include "desktop/app.h"

#include <pthread.h>

#include <csignal>
#include <mutex>
#include <utility>
#include <glib-unix.h>
#include <glib.h>

#include "common/log.h"

namespace zuvo::desktop {

namespace {

struct Posted {
    std::function<void()> fn;
    std::weak_ptr<void> app_alive;
};

gboolean run_posted(gpointer data)
{
    auto* posted = static_cast<Posted*>(data);
    // Posts outlive their App on the shared default context (an App built after another, or one
    // whose loop never ran); they must not run against a destroyed App.
    if (posted->app_alive.expired())
        return G_SOURCE_REMOVE;
    try {
        posted->fn();
    } catch (const std::exception& e) {
        log::error("app_lib", "ui task failed: {}", e.what());
    } catch (...) {
        log::error("app_lib", "ui task failed");
    }
    return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<Posted*>(data); }

// The App that exit signals end, and whether one came while there was none.
std::mutex g_signal_mutex;
App* g_signal_target = nullptr;
bool g_signal_kept = false;

gboolean on_exit_signal(gpointer)
{
    std::lock_guard lock(g_signal_mutex);
    if (g_signal_target)
        g_signal_target->exit(0);
    else
        g_signal_kept = true;
    return G_SOURCE_CONTINUE;
}

} // namespace

App::App(std::shared_ptr<Executor> tasks)
    : m_tasks(tasks ? std::move(tasks) : std::make_shared<TaskPool>(16))
    , m_ui_thread(std::this_thread::get_id())
{
}

App::~App()
{
    {
        std::lock_guard lock(g_signal_mutex);
        if (g_signal_target == this)
            g_signal_target = nullptr;
    }
    m_alive.reset();
}

void App::LoopDeleter::operator()(GMainLoop* loop) const { g_main_loop_unref(loop); }

void App::post_to_ui(std::function<void()> fn)
{
    // Always queued: g_main_context_invoke would run `fn` at once on the calling thread whenever it
    // can own the context (a worker while the loop is not running, or the UI thread itself), which
    // breaks both the thread promise and the order of posts.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_posted, new Posted {std::move(fn), m_alive}, free_posted);
    g_source_attach(source, nullptr);
    g_source_unref(source);
}

bool App::on_ui_thread() const { return std::this_thread::get_id() == m_ui_thread; }

void App::emit(std::string event, std::string payload_json) { emit_to("", std::move(event), std::move(payload_json)); }

void App::emit_to(std::string label, std::string event, std::string payload_json)
{
    auto deliver = [this, label = std::move(label), event = std::move(event), payload = std::move(payload_json)] {
        if (m_sink)
            m_sink->deliver(label, event, payload);
    };
    // Posting from the UI thread too keeps events in order with those sent from other threads.
    post_to_ui(std::move(deliver));
}

void App::set_event_sink(std::shared_ptr<EventSink> sink) { m_sink = std::move(sink); }

void App::add_exit_hook(std::function<void()> hook) { m_exit_hooks.push_back(std::move(hook)); }

int App::run()
{
    m_ui_thread = std::this_thread::get_id();
    m_loop.reset(g_main_loop_new(nullptr, FALSE));
    GMainLoop* loop = m_loop.get();
    post_to_ui([this] {
        if (m_run_event_handler)
            m_run_event_handler(*this, RunEvent::Ready);
        if (m_setup) {
            auto result = m_setup(*this);
            if (!result.ok()) {
                std::fprintf(stderr, "Failed to setup app: %s\n", result.error_text().c_str());
                std::fflush(stderr);
                std::_Exit(1);
            }
        }
    });
    if (!m_exit_requested.load())
        g_main_loop_run(loop);
    for (auto& hook : m_exit_hooks)
        hook();
    if (m_run_event_handler)
        m_run_event_handler(*this, RunEvent::Exit);
    return m_exit_code.load();
}

void App::exit(int code)
{
    bool expected = false;
    if (!m_exit_requested.compare_exchange_strong(expected, true))
        return;
    m_exit_code.store(code);
    post_to_ui([this] {
        if (m_run_event_handler)
            m_run_event_handler(*this, RunEvent::ExitRequested);
        if (m_loop)
            g_main_loop_quit(m_loop.get());
    });
}

void App::route_exit_signals()
{
    catch_exit_signals();
    std::lock_guard lock(g_signal_mutex);
    g_signal_target = this;
    if (std::exchange(g_signal_kept, false))
        exit(0);
}

constexpr int k_exit_signals[] = {SIGINT, SIGTERM, SIGHUP};

void catch_exit_signals()
{
    // GLib turns the signal into a main-loop callback, so nothing runs in the signal handler itself.
    static std::once_flag once;
    std::call_once(once, [] {
        for (int signal : k_exit_signals)
            g_unix_signal_add(signal, on_exit_signal, nullptr);
    });
}

void hold_exit_signals(bool hold)
{
    sigset_t set;
    sigemptyset(&set);
    for (int signal : k_exit_signals)
        sigaddset(&set, signal);
    pthread_sigmask(hold ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

void App::process_pending()
{
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

} // namespace zuvo::desktop
