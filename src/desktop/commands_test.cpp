/*
 * Checks how arg_u32 binds a number from a call's payload and how it words a refusal. Calls are
 * built by hand with no command table behind them, so `declared` stays null and only the payload
 * decides. One test pins whole error texts, the other the accepted range.
 */
#include "desktop/commands.h"

#include <gtest/gtest.h>

using zuvo::OrderedJson;
using zuvo::desktop::Call;
using zuvo::desktop::RawBody;

namespace {
Call call_with(const char* json)
{
    Call c;
    c.command = "savings_record";
    c.payload = OrderedJson::parse(json);
    return c;
}
} // namespace

TEST(CommandArgs, binding_errors_use_the_shared_frame)
{
    auto missing = zuvo::desktop::arg_u32(call_with(R"({"tokensIn":10})"), "tokensOut");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error_text(),
        "invalid args `tokensOut` for command `savings_record`: command savings_record missing required key tokensOut");

    // A payload that is no object reads as one without the key, not as an error of its own.
    auto not_object = zuvo::desktop::arg_u32(call_with("[1,2]"), "tokensIn");
    EXPECT_EQ(not_object.error_text(),
        "invalid args `tokensIn` for command `savings_record`: command savings_record missing required key tokensIn");

    Call bytes;
    bytes.command = "savings_record";
    bytes.payload = RawBody {"abc", {}};
    EXPECT_EQ(zuvo::desktop::arg_u32(bytes, "tokensIn").error_text(),
        "invalid args `tokensIn` for command `savings_record`: command savings_record expected a value for key tokensIn but the IPC call used a bytes payload");
}

TEST(CommandArgs, u32_accepts_exactly_the_unsigned_32_bit_range)
{
    struct Case { const char* json; bool ok; };
    // 4294967295 is 2^32 - 1, the last value that fits; one more must fail, not wrap to 0.
    const Case cases[] = {
        {R"({"n":0})", true},
        {R"({"n":4294967295})", true},
        {R"({"n":4294967296})", false},
        {R"({"n":-1})", false},
        {R"({"n":1.5})", false},
        {R"({"n":"1"})", false},
        {R"({"n":null})", false},
    };
    for (auto& c : cases) {
        auto r = zuvo::desktop::arg_u32(call_with(c.json), "n");
        EXPECT_EQ(r.ok(), c.ok) << c.json;
        if (!r.ok()) {
            // rfind from position 0 can match only at the start, so this checks the prefix and
            // leaves the reason free.
            EXPECT_EQ(r.error_text().rfind("invalid args `n` for command `savings_record`: ", 0), 0u) << r.error_text();
        }
    }
}
