/*
 * Builds applications from named steps and drives their loop through the ways it can end: a
 * signal, a call from another thread, or a signal caught before any App existed. The Apps share
 * GLib's default main context and one process-wide signal target, so each test finishes with its
 * App before the next one starts. Steps run only inside build(), and posted work runs only once
 * the loop or process_pending() turns the context.
 */
#include "desktop/app_builder.h"

#include <csignal>
#include <glib.h>
#include <gtest/gtest.h>
#include <thread>

using namespace zuvo;
using namespace zuvo::desktop;

namespace {
struct First {};
struct Second {
    int n = 0;
};
} // namespace

TEST(AppBuilder, runs_steps_in_order_and_stops_at_the_first_failure)
{
    std::vector<std::string> ran;
    AppBuilder builder;
    builder.step("a", [&](App&) { ran.push_back("a"); return success(); })
        .manage<First>("first", std::make_shared<First>())
        .step("b", [&](App& app) {
            // Finds First only because the manage step added before this one has already run.
            ran.push_back(app.states().try_get<First>() ? "b saw first" : "b");
            return success();
        })
        .manage<Second>("second", [] { return Result<std::shared_ptr<Second>>(std::make_shared<Second>(Second {7})); });
    EXPECT_EQ(builder.step_names(), (std::vector<std::string> {"a", "first", "b", "second"}));
    auto app = builder.build();
    ASSERT_TRUE(app.ok());
    // The two managed states are steps as well, but they add nothing to ran.
    EXPECT_EQ(ran, (std::vector<std::string> {"a", "b saw first"}));
    EXPECT_EQ((*app)->state<Second>()->n, 7);

    ran.clear();
    AppBuilder failing;
    failing.step("ok", [&](App&) { ran.push_back("ok"); return success(); })
        .step("broken", [](App&) -> Result<void> { return Error("no display"); })
        .step("never", [&](App&) { ran.push_back("never"); return success(); });
    auto failed = failing.build();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error_text(), "broken: no display");
    EXPECT_EQ(ran, (std::vector<std::string> {"ok"}));
}

TEST(AppBuilderDeathTest, a_second_state_of_a_type_stops_the_build)
{
    AppBuilder builder;
    builder.manage<First>("one", std::make_shared<First>()).manage<First>("two", std::make_shared<First>());
    // The statement runs in a child process, so the abort on the second First ends that child and
    // leaves the test program running.
    EXPECT_DEATH((void)builder.build(), "already managed");
}

TEST(App, exit_signals_and_exit_from_another_thread_take_the_clean_path)
{
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        App app;
        app.route_exit_signals();
        int hooks = 0;
        std::vector<RunEvent> events;
        app.add_exit_hook([&] { ++hooks; });
        app.set_run_event_handler([&](App&, RunEvent e) { events.push_back(e); });
        // Raised from inside the loop: GLib turns the signal into a later callback, which calls
        // exit(0). That posts the quit, and run() then calls the hooks before the Exit event.
        app.set_setup([signal](App&) { std::raise(signal); return success(); });
        EXPECT_EQ(app.run(), 0) << signal;
        EXPECT_EQ(hooks, 1);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back(), RunEvent::Exit);
        EXPECT_EQ(std::count(events.begin(), events.end(), RunEvent::Exit), 1);
    }
    App app;
    std::thread exiter;
    app.set_setup([&exiter](App& a) {
        // Both calls come from one thread, so their order is fixed: 3 sets the exit flag, and 5
        // finds it set and returns without storing its code.
        exiter = std::thread([&a] { a.exit(3); a.exit(5); });
        return success();
    });
    EXPECT_EQ(app.run(), 3) << "the first request wins";
    exiter.join(); // the second request must not outlive the App
}

TEST(App, an_exit_signal_that_comes_while_the_app_is_built_still_ends_it_cleanly)
{
    catch_exit_signals();
    std::raise(SIGTERM); // with the default action this would end the test program here
    // Let GLib hand the signal over while no App routes it yet.
    for (int i = 0; i < 50; ++i) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    App app;
    int hooks = 0;
    app.add_exit_hook([&] { ++hooks; });
    // The kept signal makes this call exit(0) at once, so run() finds the exit already requested,
    // skips the loop and still calls the hook.
    app.route_exit_signals();
    // A lost signal would leave the loop running for good: give up with another code.
    guint guard = g_timeout_add_seconds(20, [](gpointer a) -> gboolean {
        static_cast<App*>(a)->exit(9);
        return G_SOURCE_REMOVE;
    }, &app);
    int code = app.run();
    // With code 9 the timer has fired and removed itself, so its id must not be removed again.
    if (code != 9)
        g_source_remove(guard);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(hooks, 1);
}

TEST(App, posts_run_on_the_ui_thread_in_the_order_they_were_made)
{
    App app;
    std::vector<std::string> order;
    bool all_on_ui = true;
    auto note = [&](std::string what) {
        return [&, what] {
            all_on_ui = all_on_ui && app.on_ui_thread();
            order.push_back(what);
        };
    };
    app.post_to_ui(note("ui 1"));
    // Joining here puts the worker's post in the queue before "ui 2" is made, which fixes the
    // expected order.
    std::thread([&] { app.post_to_ui(note("worker")); }).join();
    app.post_to_ui(note("ui 2"));
    EXPECT_TRUE(order.empty()) << "nothing runs before the loop does";
    app.process_pending();
    EXPECT_EQ(order, (std::vector<std::string> {"ui 1", "worker", "ui 2"}));
    EXPECT_TRUE(all_on_ui);
}
