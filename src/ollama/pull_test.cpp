// The pull's line reader and payload: what counts as a line, a status and a byte count.
#include "ollama/pull.h"

#include <gtest/gtest.h>

using namespace zuvo;
using namespace zuvo::ollama;

namespace {

// "blank", "bad", or the payload's JSON text.
std::string outcome(std::string_view bytes)
{
    auto line = parse_pull_line(bytes);
    if (std::holds_alternative<BlankLine>(line))
        return "blank";
    if (std::holds_alternative<BadLine>(line))
        return "bad";
    return dump(to_json(progress_of(std::get<Json>(line))));
}

} // namespace

TEST(PullLine, lines_give_nothing_a_payload_or_a_bad_line)
{
    struct Case {
        std::string bytes;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"", "blank"},
        {" \t\r", "blank"},
        {"\xc2\xa0\xe2\x80\x83", "blank"},  // no-break space, em space
        {"\xff{}", "bad"},
        {"{\"status\":\"caf\xc3", "bad"},   // a cut character
        {"{\"status\":", "bad"},
        {"{} {}", "bad"},
        {" {\"status\":\"pulling\",\"completed\":5,\"total\":10}\r",
         R"({"status":"pulling","completed":5,"total":10})"},
        {R"({"total":10,"completed":5,"status":"x"})", R"({"status":"x","completed":5,"total":10})"},
        {"42", R"({"status":"","completed":null,"total":null})"},
        {R"(["success"])", R"({"status":"","completed":null,"total":null})"},
        {R"({"status":7})", R"({"status":"","completed":null,"total":null})"},
        {R"({"status":"\u00e9t\u00e9"})", "{\"status\":\"\xc3\xa9t\xc3\xa9\",\"completed\":null,\"total\":null}"},
        {"{\"x\":" + std::string(64, '[') + std::string(64, ']') + "}", "bad"}, // deeper than any reader accepts
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome(c.bytes), c.expected) << c.bytes;
}

TEST(PullLine, counts_are_only_integers_that_fit_64_unsigned_bits)
{
    struct Case {
        std::string completed;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"0", "0"},
        {"18446744073709551615", "18446744073709551615"},
        {"18446744073709551616", "null"}, // 2^64
        {"12.0", "null"},
        {"12.5", "null"},
        {"1e3", "null"},
        {"-1", "null"},
        {"\"5\"", "null"},
        {"null", "null"},
        {"true", "null"},
    };
    for (const auto& c : cases) {
        auto line = R"({"status":"s","completed":)" + c.completed + R"(,"total":)" + c.completed + "}";
        EXPECT_EQ(outcome(line), R"({"status":"s","completed":)" + c.expected + R"(,"total":)" + c.expected + "}") << c.completed;
    }
    EXPECT_EQ(outcome(R"({"status":"s"})"), R"({"status":"s","completed":null,"total":null})");
}

TEST(PullLine, an_error_answer_names_its_error_string_or_the_status)
{
    EXPECT_EQ(error_answer_message(500, R"({"error":"pull model manifest: file does not exist"})"),
              "pull model manifest: file does not exist");
    EXPECT_EQ(error_answer_message(404, R"({"error":""})"), "");
    EXPECT_EQ(error_answer_message(502, "<html>bad gateway</html>"), "HTTP 502");
    EXPECT_EQ(error_answer_message(400, R"({"error":{"text":"x"}})"), "HTTP 400");
    EXPECT_EQ(error_answer_message(500, ""), "HTTP 500");
    EXPECT_EQ(error_answer_message(500, "{\"error\":\"e\",\"x\":" + std::string(64, '[') + std::string(64, ']') + "}"), "HTTP 500");
}
