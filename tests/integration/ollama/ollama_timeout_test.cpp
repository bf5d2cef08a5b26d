// The quick client's 5-second bound: a silent server and a stalled body both end in time with their texts.
#include <future>
#include <gtest/gtest.h>

#include "fake_server.h"

using namespace zuvo;
using namespace zuvo::ollama;
using namespace zuvo::test;

TEST(OllamaClientTimeout, silent_answer_and_stalled_body)
{
    // The version request gets no answer at all. The model list gets its status and first line,
    // then a wait of 8000 ms, longer than the 5 s limit, so the limit must cover the body too.
    FakeServer server(R"({"replies":{
        "GET /api/version":[{"hang":true}],
        "GET /api/tags":[{"status":200,"lines":[{"models":[]},"x"],"lineDelayMs":8000}]
    }})");
    auto client = new_ollama_client(server.base);
    ASSERT_TRUE(client.ok());
    auto start = std::chrono::steady_clock::now();
    // Both requests wait at the same time, so together they take about 5 s. One after the other
    // they would take about 10 s and break the upper bound of 7 s.
    auto version = std::async(std::launch::async, [&] { return ollama_version(*client); });
    auto tags = std::async(std::launch::async, [&] { return list_local_models(*client); });
    auto v = version.get();
    auto t = tags.get();
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(4900));
    EXPECT_LT(took, std::chrono::milliseconds(7000));
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error_text(), "error sending request for url (" + server.base + "/api/version)");
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error_text().rfind("error reading the answer from url (" + server.base + "/api/tags): ", 0), 0u) << t.error_text();
}
