/*
 * Covers what happens to posted work when an App is gone, the order of posts, and exceptions
 * thrown by menu handlers. No loop is run: process_pending() drains the shared default context on
 * the test's own thread.
 */
#include "desktop/app.h"

#include <gtest/gtest.h>

#include "desktop/menu.h"
#include "support/log_capture.h"

using zuvo::desktop::App;

TEST(App, posts_of_a_destroyed_app_never_run)
{
    bool stale_ran = false;
    {
        App first;
        first.post_to_ui([&stale_ran] { stale_ran = true; });
    }
    App second;
    bool fresh_ran = false;
    second.post_to_ui([&fresh_ran] { fresh_ran = true; });
    // Drains both posts, since the first App's is still queued on the shared context; it is
    // dropped because that App's liveness token has expired.
    second.process_pending();
    EXPECT_FALSE(stale_ran);
    EXPECT_TRUE(fresh_ran);
}

TEST(App, posts_run_in_order)
{
    App app;
    std::string order;
    for (char c : std::string("abcde"))
        app.post_to_ui([&order, c] { order += c; });
    app.process_pending();
    EXPECT_EQ(order, "abcde");
}

TEST(App, a_menu_handler_that_throws_is_logged_and_goes_no_further)
{
    zuvo::test::LogCapture logs;
    App app;
    int calls = 0;
    zuvo::desktop::set_menu_event_handler(app, [&calls](App&, const std::string& id) {
        // Counted before the throw, so the failed call is included in the expected 2.
        ++calls;
        if (id == "boom")
            throw std::runtime_error("no menu today");
    });
    EXPECT_NO_THROW(zuvo::desktop::dispatch_menu_event(app, "boom"));
    EXPECT_TRUE(logs.has("[app_lib::menu][ERROR] menu item boom failed: no menu today"));
    zuvo::desktop::dispatch_menu_event(app, "quit");
    EXPECT_EQ(calls, 2) << "later items still reach the handler";
}
