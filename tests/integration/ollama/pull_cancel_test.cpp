// A cancel while the server is silent (as while it verifies a layer) ends the pull within about a second.
#include <future>
#include <gtest/gtest.h>
#include <thread>

#include "fake_server.h"
#include "ollama/pull.h"

using namespace zuvo;
using namespace zuvo::ollama;
using namespace zuvo::test;

TEST(PullCancel, a_cancel_during_a_silent_pause_answers_within_about_a_second)
{
    FakeServer server(R"({"pull":{"m":{"chunks":[{"line":{"status":"verifying sha256 digest"}},{"pauseMs":60000}]}}})");
    // The worker refers to these variables and is declared after them, so its destructor joins the
    // thread before they are destroyed.
    std::atomic<bool> cancel {false};
    std::atomic<int> events {0};
    std::promise<void> first;
    auto first_seen = first.get_future();
    std::optional<Result<void>> done;
    std::jthread worker([&] {
        done.emplace(pull_model(server.base, "m", cancel, [&](const PullProgress&) {
            // A promise can be set once and a second set_value would throw, so just the event that
            // finds the count at 0 sets it.
            if (events.fetch_add(1) == 0)
                first.set_value();
        }));
    });
    if (first_seen.wait_for(10s) != std::future_status::ready) {
        // FAIL leaves the test and the worker's destructor then joins the thread. Without the
        // cancel that join could last through the 60 s pause.
        cancel = true;
        FAIL() << "no first event";
    }
    std::this_thread::sleep_for(300ms); // well inside the silence
    auto asked = std::chrono::steady_clock::now();
    cancel = true;
    // The join comes before done is read, so the thread's write to it is complete.
    worker.join();
    auto took = std::chrono::steady_clock::now() - asked;
    ASSERT_TRUE(done);
    EXPECT_EQ(done->error_text(), "The download was cancelled.");
    EXPECT_LT(took, 1500ms);
    EXPECT_EQ(events.load(), 1);
}
