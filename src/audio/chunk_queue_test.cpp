// Chunk queue: drop-oldest with markers kept, the backpressure warnings, the bounded wait.
#include "audio/chunk_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"

namespace zuvo::audio {
namespace {

using zuvo::test::LogCapture;

// Describes the queue front to back: "a1" audio whose first sample is 1, "E" error, "." end.
std::string drain(ChunkQueue& q)
{
    std::string out;
    while (auto item = q.try_pop()) {
        // The first sample serves as the chunk's label; at(0) throws if a chunk is ever empty.
        if (item->is_audio())
            out += "a" + std::to_string(static_cast<int>(item->samples().at(0)));
        else if (item->is_error())
            out += "E";
        else
            out += ".";
        out += " ";
    }
    return out;
}

QueueItem chunk(float first) { return QueueItem::audio({first, 0.f}); }
QueueItem err() { return QueueItem::error({AudioErrorKind::DeviceLost, "gone"}); }

// Each case fills a fresh queue, pushes one more item, then compares the order left, the drop
// count and the number of warnings.
TEST(ChunkQueue, DropsOldestAudioPassingOverMarkers)
{
    struct Case {
        const char* name;
        std::size_t limit;
        std::vector<QueueItem> before;
        QueueItem pushed;
        std::string after;
        std::size_t dropped;
    };
    std::vector<Case> cases;
    // Two chunks are held at limit 2, so a1 goes although an error sits between the chunks, and
    // the error moves to the front.
    cases.push_back({"audio behind an error", 2, {chunk(1), err(), chunk(2)}, chunk(3), "E a2 a3 ", 1});
    cases.push_back({"end into a full queue", 2, {chunk(1), chunk(2)}, QueueItem::end(), "a1 a2 . ", 0});
    cases.push_back({"error into a full queue", 1, {chunk(1)}, err(), "a1 E ", 0});
    // An empty queue skips the limit check, so even a limit of 0 accepts one chunk; the next case
    // shows a newer chunk replacing it.
    cases.push_back({"limit 0, empty queue", 0, {}, chunk(1), "a1 ", 0});
    cases.push_back({"limit 0, audio held", 0, {chunk(1)}, chunk(2), "a2 ", 1});
    cases.push_back({"limit 0, only markers", 0, {err(), QueueItem::end()}, chunk(1), "E . a1 ", 0});
    // The end marker does not count: two chunks are held against a limit of 3, so nothing is
    // dropped.
    cases.push_back({"below the limit", 3, {chunk(1), QueueItem::end(), chunk(2)}, chunk(3), "a1 . a2 a3 ", 0});
    for (auto& c : cases) {
        LogCapture logs;
        ChunkQueue q(c.limit);
        // None of these preparing pushes drops anything, so the expected count comes from the last
        // push alone.
        for (auto& item : c.before)
            q.push(item);
        q.push(c.pushed);
        EXPECT_EQ(drain(q), c.after) << c.name;
        EXPECT_EQ(q.dropped(), c.dropped) << c.name;
        // Comparing lines with drops works because no case drops more than one chunk, and the
        // first drop is logged.
        EXPECT_EQ(logs.lines().size(), c.dropped) << c.name;
    }
}

TEST(ChunkQueue, WarnsAtFirstAndEveryFiftiethDrop)
{
    LogCapture logs;
    ChunkQueue q(1);
    // The first push fills the queue and each of the other 100 evicts its predecessor, which gives
    // warnings at drops 1, 50 and 100 and leaves only chunk 100.
    for (int i = 0; i < 101; ++i)
        q.push(chunk(static_cast<float>(i)));
    EXPECT_EQ(q.dropped(), 100u);
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("[app_lib::audio::queue][WARN] audio backpressure: 1 chunk(s) dropped so far"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("audio backpressure: 50 chunk(s) dropped so far"), std::string::npos);
    EXPECT_NE(lines[2].find("audio backpressure: 100 chunk(s) dropped so far"), std::string::npos);
    EXPECT_EQ(drain(q), "a100 ");
}

TEST(ChunkQueue, PopWaitsAtMostFiftyMillisecondsAndWakesOnPush)
{
    using namespace std::chrono;
    ChunkQueue q(4);
    auto t0 = steady_clock::now();
    EXPECT_FALSE(q.pop_timeout().has_value());
    auto waited = steady_clock::now() - t0;
    // The lower bound sits a little under the 50 ms wait to allow for timer tolerance; the upper
    // one is wide so a busy machine does not fail the test.
    EXPECT_GE(waited, milliseconds(45));
    EXPECT_LT(waited, milliseconds(500));

    std::jthread producer([&] {
        std::this_thread::sleep_for(milliseconds(10));
        q.push(QueueItem::end());
    });
    t0 = steady_clock::now();
    auto item = q.pop_timeout();
    ASSERT_TRUE(item.has_value());
    EXPECT_TRUE(item->is_end());
    // The marker arrives after about 10 ms, so returning before 45 ms shows that the push woke the
    // waiter and not the time limit.
    EXPECT_LT(steady_clock::now() - t0, milliseconds(45));
}

TEST(AudioError, JsonHasKindThenMessage)
{
    // The comparison is on the serialized text, so the order of the keys is checked along with
    // their values.
    AudioError e(AudioErrorKind::Other, "The microphone did not start in time.");
    EXPECT_EQ(dump(e.to_json()), R"({"kind":"other","message":"The microphone did not start in time."})");
    const std::pair<AudioErrorKind, const char*> names[] = {
        {AudioErrorKind::NoDevice, "no-device"}, {AudioErrorKind::PermissionDenied, "permission-denied"},
        {AudioErrorKind::ProbablePermissionDenied, "probable-permission-denied"}, {AudioErrorKind::DeviceLost, "device-lost"},
        {AudioErrorKind::UnsupportedFormat, "unsupported-format"}, {AudioErrorKind::Other, "other"}};
    for (auto [kind, name] : names)
        EXPECT_EQ(kind_json_name(kind), name);
}

} // namespace
} // namespace zuvo::audio
