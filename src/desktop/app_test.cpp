#include "desktop/app.h"

#include <gtest/gtest.h>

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
