#include "common/json.h"

#include <gtest/gtest.h>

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
    EXPECT_FALSE(zuvo::has_duplicate_keys(R"({"k":1)"));
}
