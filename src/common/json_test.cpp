/*
 * Checks the JSON readers on small literal texts: which ones they accept, whether member order
 * survives, how deep brackets may nest and which events a watch sees. Tables of cases feed the
 * strict reader and the nesting check, while parsed values are compared through their compact
 * dump. Compile-time assertions at the end keep stream extraction into JSON values from building.
 */
#include "common/json.h"

#include <gtest/gtest.h>
#include <istream>

// One name may appear in an outer and an inner object, or in two objects side by side; a repeat
// counts only within one object.
TEST(Json, strict_reader_refuses_repeats_and_trailing_text)
{
    struct Case { const char* text; bool ok; };
    const Case cases[] = {
        {R"({"a":1,"b":{"a":2}})", true},
        {R"({"a":1,"a":2})", false},
        {R"({"x":{"b":1,"b":1}})", false},
        {R"([{"a":1},{"a":2}])", true},
        {R"({"a":1} x)", false},
        {R"({"a":1}  )", true},
        {R"({"a":)", false},
    };
    for (auto& c : cases)
        EXPECT_EQ(zuvo::parse_json_strict(c.text).ok(), c.ok) << c.text;
}

TEST(Json, strict_reader_keeps_member_order)
{
    auto v = zuvo::parse_json_strict(R"({"z":1,"a":2})");
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(zuvo::dump(*v), R"({"z":1,"a":2})");
    EXPECT_TRUE(zuvo::has_duplicate_keys(R"({"k":1,"k":2})"));
    // Unfinished text is a syntax error, which must not be taken for a repeat.
    EXPECT_FALSE(zuvo::has_duplicate_keys(R"({"k":1)"));
}

TEST(Json, nesting_is_bounded_outside_strings_for_every_reader)
{
    // nested(3) gives [[[]]]; the two objects written around nested(62) bring that case to exactly
    // 64 levels.
    auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    struct Case { std::string text; bool ok; };
    const Case cases[] = {
        {nested(64), true},
        {nested(65), false},
        {R"({"a":{"b":)" + nested(62) + "}}", true},
        {R"({"a":{"b":)" + nested(63) + "}}", false},
        {"[\"" + std::string(200, '[') + "\"]", true},         // brackets inside a string
        {"[\"\\\"" + std::string(200, '{') + "\"]", true},     // after an escaped quote, still inside
        {"[\"\\\\\"," + nested(64) + "]", false},              // an escaped backslash ends before the quote
        {std::string(100000, ']') + nested(64), true},         // stray closers never go below zero
    };
    for (const auto& c : cases) {
        // Cut short because the longest case has more than 100000 characters.
        SCOPED_TRACE(c.text.substr(0, 80));
        EXPECT_EQ(zuvo::check_json_nesting(c.text).ok(), c.ok);
    }
    for (const auto& deep : {nested(100000), "{\"a\":" + nested(100000) + "}"}) {
        EXPECT_EQ(zuvo::parse_json(deep).error_text(), "nested deeper than 64 levels");
        EXPECT_EQ(zuvo::parse_json_strict(deep).error_text(), "nested deeper than 64 levels");
        EXPECT_EQ(zuvo::parse_json_ordered(deep).error_text(), "nested deeper than 64 levels");
    }
    EXPECT_TRUE(zuvo::parse_json(nested(64)).ok());
}

TEST(Json, ordered_reader_keeps_order_and_shows_its_events)
{
    std::vector<std::string> keys;
    auto v = zuvo::parse_json_ordered(R"({"z":1,"a":{"k":2},"z":3})",
        [&keys](int depth, nlohmann::json::parse_event_t event, const zuvo::OrderedJson& parsed) {
            // The depth goes before the name: a key of the outermost object is seen at 1, the k
            // inside a at 2.
            if (event == nlohmann::json::parse_event_t::key)
                keys.push_back(std::to_string(depth) + parsed.get<std::string>());
        });
    ASSERT_TRUE(v.ok()) << v.error_text();
    EXPECT_EQ(zuvo::dump(*v), R"({"z":3,"a":{"k":2}})") << "a repeated member keeps its last value";
    EXPECT_EQ(keys, (std::vector<std::string> {"1z", "1a", "2k", "1z"}));
    EXPECT_FALSE(zuvo::parse_json_ordered(R"({"a":1} x)").ok());
    EXPECT_FALSE(zuvo::parse_json(R"([1] [2])").ok());
}

namespace zuvo {
// Not a reader: a stream read into a value would skip the nesting bound.
template<typename J>
constexpr bool stream_readable = requires(std::istream& in, J& value) { in >> value; };
static_assert(!stream_readable<Json> && !stream_readable<OrderedJson>);
// Shows that the same kind of expression holds for a readable type, so the assertion above does
// not pass merely for want of a usable stream.
static_assert(requires(std::istream& in, std::string& word) { in >> word; });
} // namespace zuvo
