// The pull's line reader and payload: what counts as a line, a status and a byte count.
#include "ollama/pull.h"

#include <algorithm>
#include <gtest/gtest.h>

#include "support/step_clock.h"

using namespace zuvo;
using namespace zuvo::ollama;
using namespace std::chrono_literals;

namespace {

// "blank", "bad", or the payload's JSON text.
std::string outcome(std::string_view bytes)
{
    // After the blank and bad cases are ruled out, Json is the one alternative left, so std::get
    // cannot throw. A test compares one string whichever way a line turns out, and for JSON that
    // string covers progress_of and to_json as well as the parser.
    auto line = parse_pull_line(bytes);
    if (std::holds_alternative<BlankLine>(line))
        return "blank";
    if (std::holds_alternative<BadLine>(line))
        return "bad";
    return dump(to_json(progress_of(std::get<Json>(line))));
}

// The fill constructor of std::string repeats a single char; this repeats text of several bytes,
// such as an accented letter in UTF-8.
std::string repeated(const std::string& text, std::size_t n)
{
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += text;
    return out;
}

} // namespace

TEST(PullLine, lines_give_nothing_a_payload_or_a_bad_line)
{
    struct Case {
        std::string bytes;
        std::string expected;
    };
    // A number or an array is valid JSON, so it gives an empty payload rather than a bad line, and
    // a status that is not a string counts as empty. The last case mixes widths: "a" plus 255
    // two-byte letters is 256 code points but 511 bytes. A cut at 256 bytes would end on the first
    // half of a letter, so this case tells counting code points from counting bytes.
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
        // A status past its bound is handed on cut, at a code point.
        {R"({"status":")" + std::string(256, 'x') + R"("})", R"({"status":")" + std::string(256, 'x') + R"(","completed":null,"total":null})"},
        {R"({"status":")" + std::string(100000, 'x') + R"(","completed":5})", R"({"status":")" + std::string(256, 'x') + R"(","completed":5,"total":null})"},
        {R"({"status":"a)" + repeated("\u00e9", 300) + R"("})", "{\"status\":\"a" + repeated("\xc3\xa9", 255) + R"(","completed":null,"total":null})"},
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
    // 18446744073709551615 is 2^64 - 1, the largest count kept; one more must become null, neither
    // wrapped to 0 nor rounded. The written form decides, not the value: 12.0 and 1e3 are whole
    // numbers yet give null.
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
    // The same text goes into both fields, so a rule applied to only one of them fails here.
    for (const auto& c : cases) {
        auto line = R"({"status":"s","completed":)" + c.completed + R"(,"total":)" + c.completed + "}";
        EXPECT_EQ(outcome(line), R"({"status":"s","completed":)" + c.expected + R"(,"total":)" + c.expected + "}") << c.completed;
    }
    // A missing key reads the same as one written null.
    EXPECT_EQ(outcome(R"({"status":"s"})"), R"({"status":"s","completed":null,"total":null})");
}

TEST(PullLine, an_error_answer_names_its_error_string_or_the_status)
{
    EXPECT_EQ(error_answer_message(500, R"({"error":"pull model manifest: file does not exist"})"),
              "pull model manifest: file does not exist");
    // An empty "error" is still a string, so it is returned as it is; the HTTP text is only for
    // bodies without a readable error string.
    EXPECT_EQ(error_answer_message(404, R"({"error":""})"), "");
    EXPECT_EQ(error_answer_message(502, "<html>bad gateway</html>"), "HTTP 502");
    EXPECT_EQ(error_answer_message(400, R"({"error":{"text":"x"}})"), "HTTP 400");
    EXPECT_EQ(error_answer_message(500, ""), "HTTP 500");
    // The "error" here is a proper string, but the nesting beside it makes the whole body
    // unreadable, so the status is used.
    EXPECT_EQ(error_answer_message(500, "{\"error\":\"e\",\"x\":" + std::string(64, '[') + std::string(64, ']') + "}"), "HTTP 500");
}

namespace {

using test::StepClock;

// What the pages get from a throttle, with the clock's time of each send.
struct Sent {
    std::chrono::milliseconds at;
    std::string status;
    std::optional<std::uint64_t> completed;
};

class Throttled {
public:
    // The callback captures this and the throttle keeps a reference to m_clock, so a Throttled
    // must stay where it was built: a copy's throttle would still write to the first object.
    Throttled() : m_start(m_clock.now()), m_throttle([this](const PullProgress& p) {
        sent.push_back({std::chrono::duration_cast<std::chrono::milliseconds>(m_clock.now() - m_start), p.status, p.completed});
    }, m_clock) {}

    void line(const std::string& status, std::uint64_t completed = 0) { m_throttle.offer({status, completed, 1000}); }
    void wait(std::chrono::milliseconds d)
    {
        // The clock moves before the tick, so a line falling due at the end of the wait goes out
        // within this call and is stamped with that time.
        m_clock.advance(d);
        m_throttle.tick();
    }
    void end() { m_throttle.flush(); }
    std::vector<std::string> statuses() const
    {
        std::vector<std::string> out;
        for (const auto& s : sent)
            out.push_back(s.status + (s.completed ? "/" + std::to_string(*s.completed) : ""));
        return out;
    }
    // The most sends in any one second.
    std::size_t busiest_second() const
    {
        // The fullest second can be taken to begin at a send, so trying each send as the start is
        // enough. The window excludes its end: sends at 0 ms and 1000 ms do not share a second.
        std::size_t most = 0;
        for (std::size_t i = 0; i < sent.size(); ++i) {
            std::size_t n = 0;
            for (std::size_t j = i; j < sent.size() && sent[j].at - sent[i].at < std::chrono::seconds(1); ++j)
                ++n;
            most = std::max(most, n);
        }
        return most;
    }

    std::vector<Sent> sent;

private:
    // Members are built in the order declared: the clock must exist before m_start reads it and
    // before the throttle refers to it.
    StepClock m_clock;
    std::chrono::steady_clock::time_point m_start;
    PullThrottle m_throttle;
};

} // namespace

TEST(PullThrottle, a_flood_of_one_status_gives_the_latest_line_eight_times_a_second_and_the_last_at_the_end)
{
    Throttled t;
    for (std::uint64_t i = 0; i < 3000; ++i) { // 3 s of a line each millisecond
        t.line("pulling 6a07", i);
        t.wait(1ms);
    }
    t.end();
    ASSERT_GE(t.sent.size(), 2u);
    EXPECT_EQ(t.statuses().front(), "pulling 6a07/0") << "the first at once";
    EXPECT_EQ(t.statuses().back(), "pulling 6a07/2999") << "the last at the end";
    // 3000 / 125 = 24 gaps after the send at 0 ms, so 25 sends.
    EXPECT_EQ(t.sent.size(), 3000 / 125 + 1u);
    for (std::size_t i = 1; i + 1 < t.sent.size(); ++i) {
        EXPECT_EQ(t.sent[i].at - t.sent[i - 1].at, k_pull_progress_gap) << i;
        EXPECT_EQ(*t.sent[i].completed, static_cast<std::uint64_t>(t.sent[i].at.count() - 1)) << "the latest line, not a stale one";
    }
}

TEST(PullThrottle, every_change_of_status_goes_out_at_once_after_the_last_line_before_it)
{
    Throttled t;
    t.line("pulling manifest");
    for (std::uint64_t i = 0; i <= 1000; i += 10) {
        t.line("pulling 6a07", i);
        t.wait(3ms);
    }
    t.line("verifying sha256 digest");
    auto verifying_at = t.sent.back().at;
    t.line("writing manifest");
    t.line("success");
    EXPECT_EQ(t.statuses(), (std::vector<std::string> {"pulling manifest/0", "pulling 6a07/0", "pulling 6a07/410", "pulling 6a07/830",
                                                       "pulling 6a07/1000", "verifying sha256 digest/0", "writing manifest/0", "success/0"}));
    EXPECT_EQ(verifying_at, 303ms) << "with no wait";
    t.end();
    EXPECT_EQ(t.sent.size(), 8u) << "nothing was held";

    // A held line goes out once its time has come, without a further line.
    Throttled quiet;
    quiet.line("pulling 6a07", 1);
    quiet.line("pulling 6a07", 2);
    quiet.wait(100ms);
    EXPECT_EQ(quiet.statuses(), std::vector<std::string> {"pulling 6a07/1"});
    // 100 + 25 is exactly the gap, so a line is due when the gap is reached, not only once it is
    // passed.
    quiet.wait(25ms);
    EXPECT_EQ(quiet.statuses(), (std::vector<std::string> {"pulling 6a07/1", "pulling 6a07/2"}));
    quiet.wait(10s);
    quiet.end();
    EXPECT_EQ(quiet.sent.size(), 2u) << "nothing twice";
}

TEST(PullThrottle, statuses_that_change_on_every_line_still_give_at_most_ten_events_a_second)
{
    Throttled t;
    for (int i = 0; i < 5000; ++i) { // 5 s of a new status each millisecond
        t.line("pulling " + std::to_string(i));
        t.wait(1ms);
    }
    t.end();
    EXPECT_LE(t.busiest_second(), k_pull_events_per_second + 1) << "the flush at the end may add one";
    // Ten a second over 5 s would be about 50; the lower bound catches a throttle that goes quiet
    // after its first burst.
    EXPECT_GE(t.sent.size(), 45u);
    EXPECT_EQ(t.statuses().back(), "pulling 4999/0");

    Throttled steady; // a steady 125 ms beat leaves room for a change and the line before it
    for (int i = 0; i < 3000; ++i) {
        steady.line(i < 2000 ? "pulling a" : "pulling b", static_cast<std::uint64_t>(i));
        steady.wait(1ms);
    }
    steady.end();
    EXPECT_LE(steady.busiest_second(), k_pull_events_per_second);
    auto change = std::find_if(steady.sent.begin(), steady.sent.end(), [](const Sent& s) { return s.status == "pulling b"; });
    ASSERT_NE(change, steady.sent.end());
    EXPECT_EQ(change->at, 2000ms) << "at once";
    // Stepping back from change is valid because "pulling a" was sent first, at 0 ms.
    EXPECT_EQ(*std::prev(change)->completed, 1999u) << "after the last line of the status before";
}
