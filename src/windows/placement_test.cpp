/*
 * Checks the placement arithmetic on plain numbers, without opening a window. The larger tests are
 * tables whose rows hold the inputs and the expected point, and a failing row prints its name or
 * its starting point. The mascot table runs the whole path from stored JSON through the default to
 * the clamp, while the other tests call one function at a time. Extreme integers appear throughout
 * to show that sums saturate and do not wrap.
 */
#include "windows/placement.h"

#include <gtest/gtest.h>

using namespace zuvo::windows;
using zuvo::Json;

TEST(Placement, mascot_start_position)
{
    // The area starts at y = 25, so a formula that forgot the origin would fail. The furthest
    // top-left corner for the mascot is x = 1440 - 184 = 1256, y = 25 + 900 - 184 = 741.
    const WorkArea laptop {0, 25, 1440, 900};
    // Lies left of the origin: a mascot at x = -1000 has its centre at -908, inside this area, so
    // its position is kept.
    const WorkArea left_screen {-1920, 0, 1920, 1080};
    const Size mascot {184, 184};
    struct Case {
        const char* name;
        std::optional<Json> stored;
        std::vector<WorkArea> areas;
        Point expected;
    };
    // The default works out as x = 1440 - 184 - 24 = 1232 and y = 25 + (900 - 184) / 2 = 383.
    const Case cases[] = {
        {"nothing stored: right edge, 24 in, centred", std::nullopt, {laptop}, {1232, 383}},
        {"a stored position is kept", Json {{"x", 100}, {"y", 200}}, {laptop}, {100, 200}},
        {"on the second monitor", Json {{"x", -1000}, {"y", 500}}, {laptop, left_screen}, {-1000, 500}},
        {"a disconnected monitor: clamped into the primary area", Json {{"x", -1000}, {"y", 500}}, {laptop}, {0, 500}},
        {"fractional x: the default", Json {{"x", 10.5}, {"y", 3}}, {laptop}, {1232, 383}},
        {"no y: the default", Json {{"x", 10}}, {laptop}, {1232, 383}},
        {"not an object: the default", Json::array({1, 2}), {laptop}, {1232, 383}},
        {"text values: the default", Json {{"x", "1"}, {"y", "2"}}, {laptop}, {1232, 383}},
        {"past the bottom right: clamped", Json {{"x", 1400}, {"y", 880}}, {laptop}, {1256, 741}},
        // A value beyond 32 bits used to wrap (2^32 + 10 became 10); it saturates instead.
        {"beyond 32 bits saturates", Json {{"x", 4294967306LL}, {"y", -4294967306LL}}, {laptop}, {1256, 25}},
        {"64-bit extremes", Json {{"x", INT64_MAX}, {"y", INT64_MIN}}, {laptop}, {1256, 25}},
        {"unsigned beyond 64-bit signed", Json {{"x", UINT64_MAX}, {"y", 0}}, {laptop}, {1256, 25}},
    };
    for (const auto& c : cases) {
        auto primary = primary_work_area(c.areas, c.areas.front());
        EXPECT_EQ(initial_mascot_position(c.stored, c.areas, primary, mascot), c.expected) << c.name;
    }
}

TEST(Placement, primary_area_falls_back)
{
    const WorkArea a {0, 0, 800, 600}, b {800, 0, 800, 600};
    // The given primary wins although it is not first in the list.
    EXPECT_EQ(primary_work_area({a, b}, b), b);
    EXPECT_EQ(primary_work_area({a, b}, std::nullopt), a);
    EXPECT_EQ(primary_work_area({}, std::nullopt), (WorkArea {0, 0, 1920, 1080}));
}

TEST(Placement, clamp_into_area)
{
    const WorkArea a {100, 50, 1000, 700};
    EXPECT_EQ(clamp_into_area({0, 0}, {200, 200}, a), (Point {100, 50}));
    // The limits are 100 + 1000 - 200 = 900 and 50 + 700 - 200 = 550.
    EXPECT_EQ(clamp_into_area({2000, 2000}, {200, 200}, a), (Point {900, 550}));
    EXPECT_EQ(clamp_into_area({500, 300}, {200, 200}, a), (Point {500, 300}));
    // Wider and taller than the area: at its left and top edges.
    EXPECT_EQ(clamp_into_area({500, 300}, {2000, 2000}, a), (Point {100, 50}));
    // Start plus length is 4294967294 here, which only a 64-bit sum can hold before the size is
    // taken off.
    EXPECT_EQ(clamp_into_area({INT32_MAX, INT32_MIN}, {INT32_MAX, INT32_MAX}, {INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX}),
        (Point {INT32_MAX, INT32_MAX}));
}

TEST(Placement, offsets_between_windows_saturate)
{
    struct Case {
        Point p;
        std::int64_t dx, dy;
        Point expected;
    };
    // In the third row -INT32_MIN is 2147483648, too big for 32 bits, so the cast comes before the
    // minus. The exact result of 0 shows that the sum is saturated, not the offset.
    const Case cases[] = {
        {{100, 200}, -428, 12, {-328, 212}},
        {{INT32_MAX, INT32_MIN}, 1, -1, {INT32_MAX, INT32_MIN}},
        {{INT32_MIN, INT32_MAX}, -std::int64_t(INT32_MIN), -std::int64_t(INT32_MAX), {0, 0}},
        {{-5, 5}, std::int64_t(INT32_MIN) * 2, std::int64_t(INT32_MAX) * 2, {INT32_MIN, INT32_MAX}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shifted(c.p, c.dx, c.dy), c.expected) << c.p.x << "," << c.p.y;
}

TEST(Placement, chat_beside_the_mascot)
{
    const WorkArea a {0, 0, 1800, 1200}; // thirds at 400 and 800; centre x 900
    const Size mascot {184, 184}, chat {420, 560};
    struct Case {
        const char* name;
        Point mascot;
        WorkArea area;
        Point expected;
    };
    // In the first row the mascot's centre is (1592, 600): right of 900, so the chat goes left,
    // and in the middle third. In the 500-wide area the chat would start at 192 and end at 612, so
    // it is pulled back to 500 - 420 = 80. In the 300-wide area that sum is -120, and the area's
    // own edge, 0, is used.
    const Case cases[] = {
        {"middle third, right of centre: to the left, centres level", {1500, 508}, a, {1500 - 420 - 8, 600 - 280}},
        {"middle third, left of centre: to the right", {100, 508}, a, {100 + 184 + 8, 320}},
        {"lower third: bottoms level", {1500, 900}, a, {1072, 900 + 184 - 560}},
        {"upper third: tops level", {1500, 50}, a, {1072, 50}},
        {"left edge, chat would run past the right edge: pulled back", {0, 508}, {0, 0, 500, 1200}, {80, 320}},
        {"area narrower than the chat: at its left edge", {0, 508}, {0, 0, 300, 1200}, {0, 320}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(place_chat(c.mascot, mascot, chat, c.area), c.expected) << c.name;
}
