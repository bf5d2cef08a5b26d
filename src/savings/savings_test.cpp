/*
 * Runs the token statistics against real store files in a temporary directory: a test writes
 * savings.json as text, opens a Stores on it, then reads or records and compares both the answer
 * and the bytes left in the file. Most checks compare dumped JSON, so member order counts as well
 * as values. A second Stores on the same directory shows what reached the file, as opposed to what
 * the first one holds. Time comes from a clock with a set instant wherever an entry's `at` is
 * compared exactly.
 */
#include "savings/savings.h"

#include <fstream>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

#include "desktop/app.h"
#include "desktop/store.h"

using namespace zuvo;
using namespace zuvo::savings;
using namespace std::chrono_literals;

namespace {

// Returns the instant it was built with, given as a distance from 1970, so a negative duration
// stands for a wall clock set before that year.
class FixedClock : public Clock {
public:
    explicit FixedClock(std::chrono::system_clock::duration since_epoch) : m_at(since_epoch) {}
    std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::time_point(m_at); }

private:
    std::chrono::system_clock::duration m_at;
};

// The directory name joins the process id and the test name, so test processes running side by
// side do not share a savings.json. SetUp deletes leftovers but does not create the directory;
// write() does that, which lets a test begin with no directory at all.
class SavingsFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dir = std::filesystem::temp_directory_path() / ("zuvo-savings-" + std::to_string(::getpid()) + "-"
            + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(m_dir);
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    void write(const std::string& text)
    {
        std::filesystem::create_directories(m_dir);
        std::ofstream(m_dir / "savings.json", std::ios::binary) << text;
    }
    // A missing file reads as the empty string, not as an error.
    std::string file()
    {
        std::ifstream in(m_dir / "savings.json", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The dumped text of get_savings in declaration order, ready to compare with a literal.
    std::string answer(desktop::Stores& stores) { return dump(savings_to_ordered(get_savings(stores))); }

    std::filesystem::path m_dir;
    const FixedClock m_clock {1'700'000'000'123ms};
};

// What an absent, unreadable or rejected record is answered as.
constexpr const char* k_zeros = R"({"prompts":0,"total_in":0,"total_out":0,"total_saved":0,"entries":[]})";

} // namespace

// A missing total counts as 0, but an entry lacking one of its three members spoils the whole
// value: the case with prompts 2 and a broken second entry answers zeros, not 2. Unknown members
// are ignored.
TEST_F(SavingsFile, reading_rules)
{
    struct Case { const char* file; const char* answer; };
    // The number cases sit on the limits: 18446744073709551615 is 2^64 - 1 and is kept, one more
    // is refused, and 4294967296 is 2^32, one past what a token count holds. 5.0 and 5e0 are
    // refused for how they are written, although their value is whole. The array form may stop
    // early, as [4,2] does, but may not have a sixth element.
    const Case cases[] = {
        {R"({"savings":"text"})", k_zeros},
        {R"({"savings":null})", k_zeros},
        {R"({"other":{"prompts":3}})", k_zeros},
        {R"({"savings":{"prompts":7}})", R"({"prompts":7,"total_in":0,"total_out":0,"total_saved":0,"entries":[]})"},
        {R"({"savings":{"prompts":7,"note":"x","entries":[{"at":5,"tokens_in":2,"tokens_out":1,"note":[]}]}})",
            R"({"prompts":7,"total_in":0,"total_out":0,"total_saved":0,"entries":[{"at":5,"tokens_in":2,"tokens_out":1}]})"},
        {R"({"savings":{"total_in":-1}})", k_zeros},
        {R"({"savings":{"prompts":5.0}})", k_zeros},
        {R"({"savings":{"prompts":5e0}})", k_zeros},
        {R"({"savings":{"prompts":"5"}})", k_zeros},
        {R"({"savings":{"prompts":18446744073709551615}})",
            R"({"prompts":18446744073709551615,"total_in":0,"total_out":0,"total_saved":0,"entries":[]})"},
        {R"({"savings":{"prompts":18446744073709551616}})", k_zeros},
        {R"({"savings":{"entries":{}}})", k_zeros},
        {R"({"savings":{"entries":[{"tokens_in":1,"tokens_out":1}]}})", k_zeros},
        {R"({"savings":{"entries":[{"at":1,"tokens_in":4294967296,"tokens_out":1}]}})", k_zeros},
        {R"({"savings":{"prompts":2,"entries":[[1,2,3],{"at":1,"tokens_in":1}]}})", k_zeros},
        {R"({"savings":{"entries":[[1,2]]}})", k_zeros},
        {R"({"savings":[1,2,3,4,[[9,8,7]]]})", R"({"prompts":1,"total_in":2,"total_out":3,"total_saved":4,"entries":[{"at":9,"tokens_in":8,"tokens_out":7}]})"},
        {R"({"savings":[4,2]})", R"({"prompts":4,"total_in":2,"total_out":0,"total_saved":0,"entries":[]})"},
        {R"({"savings":[1,2,3,4,[],5]})", k_zeros},
        {R"({"savings":{"prompts":1,"prompts":2}})", k_zeros},
        {R"({"savings":{"entries":[{"at":1,"at":2,"tokens_in":1,"tokens_out":1}]}})", k_zeros},
    };
    for (const auto& c : cases) {
        write(c.file);
        // A new Stores for each case, so that a value held from the previous file cannot answer
        // for this one.
        desktop::Stores stores(m_dir);
        EXPECT_EQ(answer(stores), c.answer) << c.file;
        EXPECT_EQ(file(), c.file) << "reading writes nothing";
    }

    // With the directory gone, reading must still answer zeros and must not create it as a side
    // effect.
    std::filesystem::remove_all(m_dir);
    desktop::Stores fresh(m_dir);
    EXPECT_EQ(answer(fresh), k_zeros);
    EXPECT_FALSE(std::filesystem::exists(m_dir));
    write("not json");
    desktop::Stores broken(m_dir);
    EXPECT_EQ(answer(broken), k_zeros) << "a store that cannot be opened still answers";
}

// 120 in and 45 out save 75. The file lists members alphabetically while the answer follows
// declaration order, so the two texts are checked separately.
TEST_F(SavingsFile, recording_adds_to_the_totals_and_stores_sorted_members)
{
    desktop::Stores stores(m_dir);
    auto first = savings_record(stores, m_clock, 120, 45);
    ASSERT_TRUE(first.ok()) << first.error_text();
    EXPECT_EQ(dump(savings_to_ordered(*first)),
        R"({"prompts":1,"total_in":120,"total_out":45,"total_saved":75,"entries":[{"at":1700000000123,"tokens_in":120,"tokens_out":45}]})");
    auto text = file();
    EXPECT_LT(text.find("\"entries\""), text.find("\"prompts\""));
    EXPECT_LT(text.find("\"prompts\""), text.find("\"total_in\""));
    EXPECT_LT(text.find("\"at\""), text.find("\"tokens_in\""));

    ASSERT_TRUE(savings_record(stores, m_clock, 30, 50).ok());
    // The largest token count goes in last. The totals are then 45 + 50 + 0 = 95 out, and 75 + 0 +
    // 4294967295 saved, since the 30 to 50 prompt adds nothing.
    auto last = savings_record(stores, m_clock, 4'294'967'295u, 0);
    ASSERT_TRUE(last.ok());
    EXPECT_EQ(last->prompts, 3u);
    EXPECT_EQ(last->total_in, 120ull + 30ull + 4'294'967'295ull);
    EXPECT_EQ(last->total_out, 95u);
    EXPECT_EQ(last->total_saved, 75ull + 4'294'967'295ull) << "an output that is not shorter saves 0";

    desktop::Stores fresh(m_dir);
    EXPECT_EQ(get_savings(fresh), *last) << "the file holds what was answered";
}

// The stored total_in is 2^64 - 1, so adding 2 gives 1. The 2,500 stored entries and the new one
// make 2,501; the oldest 501, with `at` 0 to 500, go, and 501 becomes the front.
TEST_F(SavingsFile, totals_wrap_and_the_list_keeps_the_newest_2000)
{
    Json entries = Json::array();
    for (int i = 0; i < 2500; ++i)
        entries.push_back(Json::array({i, 1, 1}));
    write(dump(Json {{"savings", Json {{"prompts", 2500}, {"total_in", 18446744073709551615ull}, {"entries", entries}}}}));
    desktop::Stores stores(m_dir);
    EXPECT_EQ(get_savings(stores).entries.size(), 2500u) << "reading keeps a longer stored list";

    auto after = savings_record(stores, m_clock, 2, 1);
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(after->prompts, 2501u);
    EXPECT_EQ(after->total_in, 1u) << "the 64-bit total wraps";
    ASSERT_EQ(after->entries.size(), 2000u) << "cut back in one step";
    EXPECT_EQ(after->entries.front().at, 501u);
    EXPECT_EQ(after->entries.back(), (SavingsEntry {1'700'000'000'123u, 2, 1}));
}

TEST(SavingsClock, milliseconds_since_1970_and_zero_before)
{
    using std::chrono::system_clock;
    // Part milliseconds are cut off, not rounded: 1,999,999,999 ns is 1999 ms, not 2000.
    EXPECT_EQ(epoch_ms(system_clock::time_point(1'999'999'999ns)), 1999u);
    EXPECT_EQ(epoch_ms(system_clock::time_point(0ns)), 0u);
    // A single nanosecond before 1970 already counts as before, as does a whole day in the next
    // check.
    EXPECT_EQ(epoch_ms(system_clock::time_point(-1ns)), 0u);
    EXPECT_EQ(epoch_ms(system_clock::time_point(-86'400s)), 0u);

    // This test has no fixture, so it makes and removes its own directory. The inner block ends
    // the life of the store before the directory is deleted.
    auto dir = std::filesystem::temp_directory_path() / ("zuvo-savings-clock-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    {
        desktop::Stores stores(dir);
        auto recorded = savings_record(stores, FixedClock(-5s), 1, 1);
        ASSERT_TRUE(recorded.ok());
        EXPECT_EQ(recorded->entries.at(0).at, 0u);
    }
    std::filesystem::remove_all(dir);
}

// Runs once with a readable record and once with a repeated member, whose answer is zeros. In
// both, the text of the file must survive, including the repeated member.
TEST_F(SavingsFile, a_failed_save_leaves_the_file_and_what_is_read_next_as_they_were)
{
    const char* before = R"({"savings":{"prompts":2,"total_in":10,"total_out":4,"total_saved":6,"entries":[]}})";
    const char* duplicated = R"({"savings":{"prompts":1,"prompts":9}})";
    for (const char* text : {before, duplicated}) {
        write(text);
        desktop::Stores stores(m_dir, 20ms);
        const auto expected = answer(stores);
        // A directory with the name of the temporary file keeps the store from writing there,
        // which makes the save fail without changing permissions.
        std::filesystem::create_directories(m_dir / "savings.json.tmp");

        auto failed = savings_record(stores, m_clock, 100, 1);
        ASSERT_FALSE(failed.ok());
        EXPECT_NE(failed.error_text().find("savings.json.tmp"), std::string::npos) << failed.error_text();
        EXPECT_EQ(file(), text);
        EXPECT_EQ(answer(stores), expected) << "nothing of the failed recording is kept";

        // No deferred save of the failed record comes later.
        std::filesystem::remove(m_dir / "savings.json.tmp");
        // Six times the 20 ms given to the Stores, with the obstacle already removed, so a save
        // still pending would have had time to succeed and change the file.
        std::this_thread::sleep_for(120ms);
        EXPECT_EQ(file(), text);
    }
}

TEST_F(SavingsFile, command_arguments_are_bound_in_order)
{
    desktop::App app(std::make_shared<InlineExecutor>());
    app.states().manage(std::make_shared<desktop::Stores>(m_dir));
    auto table = commands();
    // Looks a command up by name and calls its body directly with parsed arguments; an unknown
    // name gives a failure answer instead of a crash.
    auto run = [&](const char* name, const char* args) {
        desktop::Call call {"chat", name, OrderedJson::parse(args), nullptr};
        for (auto& spec : table) {
            if (spec.name == name) {
                desktop::CommandContext ctx {app, call};
                return spec.body(ctx).answer();
            }
        }
        return desktop::Answer::failure_text("no such command");
    };
    // An expected text that begins with a quotation mark must match in full; any other need only
    // occur in the answer. The successful case uses the second way and stops just before the value
    // of `at`.
    struct Case { const char* args; bool ok; std::string json; };
    const Case cases[] = {
        {R"({"tokensIn":10})", false,
            R"("invalid args `tokensOut` for command `savings_record`: command savings_record missing required key tokensOut")"},
        {R"({"tokensIn":-1,"tokensOut":2})", false, "invalid args `tokensIn` for command `savings_record`: "},
        {R"({"tokensIn":4294967296,"tokensOut":2})", false, "invalid args `tokensIn`"},
        {R"({"tokensIn":1.5,"tokensOut":2})", false, "invalid args `tokensIn`"},
        {R"({"tokensIn":10,"tokensOut":2,"extra":true})", true, R"({"prompts":1,"total_in":10,"total_out":2,"total_saved":8,"entries":[{"at":)"},
    };
    for (const auto& c : cases) {
        auto answer = run("savings_record", c.args);
        EXPECT_EQ(answer.ok, c.ok) << c.args;
        if (c.json.front() == '"')
            EXPECT_EQ(answer.json, c.json) << "the exact text";
        else
            EXPECT_NE(answer.json.find(c.json), std::string::npos) << answer.json;
    }
    // A count of 1 after five calls shows that the four rejected ones recorded nothing. rfind with
    // position 0 tests for a prefix.
    auto got = run("get_savings", "{}");
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.json.rfind(R"({"prompts":1,"total_in":10,)", 0), 0u) << got.json;
}
