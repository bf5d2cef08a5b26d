/*
 * Checks the savings record at three levels: the reading rules directly on a Json value, recording
 * and saving through a Stores on a temporary directory, and the two commands through an App that
 * manages the same Stores. Reloading with a second Stores separates what is in the file from what
 * the first one holds. Tests that go through the command get the real time, so they compare `at`
 * within a margin; those that call record_savings with a clock of their own compare it exactly.
 */
#include "settings/savings.h"

#include <array>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

#include "desktop/app.h"
#include "desktop/store.h"
#include "support/temp_dir.h"
#include "support/command_caller.h"

using namespace zuvo;
using namespace zuvo::settings;

namespace {

// Gives back one chosen instant, which may lie before 1970.
class FixedClock : public Clock {
public:
    explicit FixedClock(std::chrono::system_clock::time_point t) : m_t(t) {}
    std::chrono::system_clock::time_point wall_now() const override { return m_t; }
    std::chrono::system_clock::time_point m_t;
};

// The App and the tests share m_stores, so a record written with save_savings is what the next
// command reads. SetUp has to register it first, since the command bodies fetch their Stores from
// the App.
class SavingsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_stores = std::make_shared<desktop::Stores>(m_dir);
        m_app.states().manage(m_stores);
    }

    desktop::Outcome call(std::string_view name, OrderedJson args = OrderedJson::object())
    {
        // Takes a new command table for each call and runs the row with this name.
        return test::run_row(m_app, savings_commands(), name, std::move(args));
    }
    void write(const std::string& text) { std::ofstream(m_dir / "savings.json", std::ios::binary) << text; }
    std::string file()
    {
        std::ifstream in(m_dir / "savings.json", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Opens a separate Stores on the same directory, so the result comes from the file and not
    // from anything m_stores holds.
    Savings fresh_load() { desktop::Stores s(m_dir); return load_savings(s); }

    zuvo::test::TempDir m_folder {"savings"};
    // A reference into m_folder, which must therefore be declared before it.
    const std::filesystem::path& m_dir = m_folder.path;
    std::shared_ptr<desktop::Stores> m_stores;
    desktop::App m_app;
};

} // namespace

// One record grows through three prompts. Reading first must answer zeros without creating the
// file.
TEST_F(SavingsTest, records_and_answers_in_declaration_order)
{
    EXPECT_EQ(dump(call("get_savings").value), R"({"prompts":0,"total_in":0,"total_out":0,"total_saved":0,"entries":[]})");
    EXPECT_FALSE(std::filesystem::exists(m_dir / "savings.json"));

    auto first = call("savings_record", {{"tokensIn", 120}, {"tokensOut", 45}});
    ASSERT_TRUE(first.ok) << first.value;
    auto at = first.value["entries"][0]["at"].get<std::uint64_t>();
    auto now = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    // The difference is unsigned, so an `at` later than now would wrap to a huge number and fail
    // as well; the check bounds both sides.
    EXPECT_LE(now - at, 10'000u);
    EXPECT_EQ(dump(first.value), R"({"prompts":1,"total_in":120,"total_out":45,"total_saved":75,"entries":[{"at":)" + std::to_string(at)
            + R"(,"tokens_in":120,"tokens_out":45}]})");
    // 30 in and 50 out leave the saved total at the 75 from the first prompt.
    auto longer = call("savings_record", {{"tokensIn", 30}, {"tokensOut", 50}});
    EXPECT_EQ(longer.value["total_saved"], 75) << "a longer output saves nothing";
    auto max = call("savings_record", {{"tokensIn", 4294967295u}, {"tokensOut", 0}});
    EXPECT_EQ(max.value["total_saved"], 75ull + 4294967295ull);
    EXPECT_EQ(max.value["prompts"], 3);

    // Stored form: sorted members.
    auto text = file();
    EXPECT_LT(text.find("\"entries\""), text.find("\"prompts\""));
    EXPECT_EQ(dump(call("get_savings").value), dump(max.value));

    // The missing argument is compared as full text, the out-of-range one by its beginning. The
    // count of 3 below then shows that neither call reached the record.
    EXPECT_EQ(call("savings_record", {{"tokensIn", 10}}).value, "invalid args `tokensOut` for command `savings_record`: command savings_record missing required key tokensOut");
    EXPECT_EQ(call("savings_record", {{"tokensIn", -1}, {"tokensOut", 1}}).value.get<std::string>().rfind("invalid args `tokensIn` for command `savings_record`: ", 0), 0u);
    EXPECT_EQ(call("get_savings").value["prompts"], 3) << "bad arguments record nothing";
}

// The stored 2,003 entries are cut twice: loading drops `at` 0 to 2, then the new entry makes
// 2,001 and recording drops `at` 3, which leaves 4 at the front. The prompts total goes from 2000
// to 2001, untouched by the cuts.
TEST_F(SavingsTest, keeps_the_newest_2000_entries_and_every_total)
{
    Savings s;
    s.prompts = 2000;
    for (std::uint64_t i = 0; i < 2003; ++i)  // a stored list already too long is cut in one step
        s.entries.push_back({i, 1, 1});
    ASSERT_TRUE(save_savings(*m_stores, s).ok());
    FixedClock clock(std::chrono::system_clock::time_point(std::chrono::milliseconds(5'000'000)));
    auto recorded = record_savings(*m_stores, 9, 3, clock);
    ASSERT_TRUE(recorded.ok());
    EXPECT_EQ(recorded->entries.size(), 2000u);
    EXPECT_EQ(recorded->entries.front().at, 4u);
    EXPECT_EQ(recorded->entries.back(), (SavingsEntry {5'000'000, 9, 3}));
    EXPECT_EQ(recorded->prompts, 2001u);
    EXPECT_EQ(fresh_load(), *recorded);

    // One day before 1970. Cast without the sign check it would be stored as a time near 2^64
    // instead of 0.
    FixedClock before_1970(std::chrono::system_clock::time_point(std::chrono::milliseconds(-86'400'000)));
    EXPECT_EQ(record_savings(*m_stores, 1, 1, before_1970)->entries.back().at, 0u);
}

// Pairs of cases lie on both sides of the limit. A stored total of max - max32 plus max32 lands
// exactly on max, and one more would pass it; both must answer max.
TEST_F(SavingsTest, totals_stop_at_the_largest_value_instead_of_wrapping)
{
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    constexpr std::uint32_t max32 = std::numeric_limits<std::uint32_t>::max();
    // `in` and `out` are the recorded prompt; the four numbers after them are the totals expected
    // afterwards.
    struct Case {
        Savings stored;
        std::uint32_t in, out;
        std::uint64_t prompts, total_in, total_out, total_saved;
    };
    auto totals = [](std::uint64_t p, std::uint64_t i, std::uint64_t o, std::uint64_t s) { return Savings {p, i, o, s, {}}; };
    // In the row with max - 5 saved, 10 in and 3 out add 7 and would pass the limit, while max - 7
    // reaches it exactly. The last row saves nothing, so a saved total already at the limit stays
    // there.
    const Case cases[] = {
        {totals(max - 1, 0, 0, 0), 0, 0, max, 0, 0, 0},
        {totals(max, 0, 0, 0), 0, 0, max, 0, 0, 0},
        {totals(1, max - max32, 0, 0), max32, 0, 2, max, 0, max32},
        {totals(1, max - max32 + 1, 0, 0), max32, 0, 2, max, 0, max32},
        {totals(1, max, max, max), max32, max32, 2, max, max, max},
        {totals(1, 0, max - 2, max - 5), 10, 3, 2, 10, max, max},
        {totals(1, 0, 0, max - 7), 10, 3, 2, 10, 3, max},
        {totals(1, 0, 0, max), 3, 10, 2, 3, 10, max},
    };
    FixedClock clock(std::chrono::system_clock::time_point(std::chrono::milliseconds(1)));
    for (const auto& c : cases) {
        // Replaces the record left by the previous case, so that the cases do not build on each
        // other.
        ASSERT_TRUE(save_savings(*m_stores, c.stored).ok());
        auto got = record_savings(*m_stores, c.in, c.out, clock);
        ASSERT_TRUE(got.ok()) << got.error_text();
        EXPECT_EQ((std::array {got->prompts, got->total_in, got->total_out, got->total_saved}),
            (std::array {c.prompts, c.total_in, c.total_out, c.total_saved}))
            << c.stored.prompts << " " << c.stored.total_in << " " << c.stored.total_out << " " << c.stored.total_saved;
        EXPECT_EQ(fresh_load().total_in, c.total_in) << "stored as answered";
    }
}

// `at` equals the position in the stored list, so the front entry shows how many were dropped:
// 50,000 stored entries leave 48,000 in front.
TEST_F(SavingsTest, a_long_stored_list_is_read_as_its_newest_2000_entries)
{
    auto stored = [](std::size_t count, bool first_unreadable = false) {
        Json entries = Json::array();
        for (std::size_t i = 0; i < count; ++i)
            entries.push_back(Json::array({i, 1, 1}));
        // A two-element entry lacks tokens_out. It sits at position 0, which a list of 50,000
        // would drop in any case, and must still reject the value.
        if (first_unreadable)
            entries[0] = Json::array({0, 1});
        return Json {{"prompts", count}, {"entries", entries}};
    };
    // `kept` holds the number of entries and the `at` of the oldest one kept; nothing there means
    // the whole value must be refused.
    struct Case { std::size_t count; bool first_unreadable; std::optional<std::pair<std::size_t, std::uint64_t>> kept; };
    const Case cases[] = {
        {1999, false, std::pair {1999u, 0u}},
        {2000, false, std::pair {2000u, 0u}},
        {2001, false, std::pair {2000u, 1u}},
        {50'000, false, std::pair {2000u, 48'000u}},
        {50'000, true, std::nullopt}, // a part outside the kept ones still makes the value unreadable
    };
    for (const auto& c : cases) {
        auto read = savings_from_value(stored(c.count, c.first_unreadable));
        ASSERT_EQ(read.has_value(), c.kept.has_value()) << c.count;
        if (!read)
            continue;
        EXPECT_EQ(read->entries.size(), c.kept->first) << c.count;
        EXPECT_EQ(read->entries.front().at, c.kept->second) << c.count;
        EXPECT_EQ(read->entries.back().at, c.count - 1) << c.count;
        // Holds because the reader reserves just the kept number and the list is then moved, not
        // grown. Reserving for the full list would keep room for 50,000 entries.
        EXPECT_EQ(read->entries.capacity(), c.kept->first) << "nothing beyond the kept entries is held";
        EXPECT_EQ(read->prompts, c.count);
    }
}

// These cases go through the file, because a repeated member is noticed by the store and cannot be
// seen in the parsed value.
TEST_F(SavingsTest, reading_rules)
{
    struct Case { const char* file; std::optional<std::uint64_t> prompts; std::size_t entries; };
    // No expected prompts means the whole record must be zero. The case with prompts 7 and an
    // entry without `at` shows that a readable total is not kept beside a broken entry. The long
    // array case mixes both entry forms in one list.
    const Case cases[] = {
        {R"({"savings":{"prompts":7}})", 7, 0},
        {R"({"savings":{"prompts":7,"note":"hi"}})", 7, 0},
        {R"({"savings":[7,1,1,0,[[1,2,3],{"at":4,"tokens_in":5,"tokens_out":6,"x":1}]]})", 7, 2},
        {R"({"savings":[7]})", 7, 0},
        {R"({"savings":{"prompts":18446744073709551615}})", 18446744073709551615ull, 0},
        {R"({"savings":"text"})", std::nullopt, 0},
        {R"({"savings":null})", std::nullopt, 0},
        {R"({"savings":{"prompts":-1}})", std::nullopt, 0},
        {R"({"savings":{"prompts":5.0}})", std::nullopt, 0},
        {R"({"savings":{"prompts":1e3}})", std::nullopt, 0},
        {R"({"savings":{"prompts":18446744073709551616}})", std::nullopt, 0},
        {R"({"savings":{"prompts":7,"prompts":8}})", std::nullopt, 0},
        {R"({"savings":{"entries":[{"at":1,"at":1,"tokens_in":1,"tokens_out":1}]}})", std::nullopt, 0},
        {R"({"savings":{"prompts":7,"entries":[{"tokens_in":1,"tokens_out":1}]}})", std::nullopt, 0},
        {R"({"savings":{"entries":[{"at":1,"tokens_in":4294967296,"tokens_out":1}]}})", std::nullopt, 0},
        {R"({"savings":{"entries":[[1,2]]}})", std::nullopt, 0},
        {R"({"savings":{"entries":{}}})", std::nullopt, 0},
        {R"({"savings":[1,2,3,4,[],5]})", std::nullopt, 0},
        {R"({"other":1})", std::nullopt, 0},
        {"{", std::nullopt, 0},
    };
    for (auto& c : cases) {
        write(c.file);
        auto loaded = fresh_load();
        EXPECT_EQ(loaded.prompts, c.prompts.value_or(0)) << c.file;
        EXPECT_EQ(loaded.entries.size(), c.entries) << c.file;
        // Compares the full record, so a leftover in another total would show too, not just one in
        // prompts.
        if (!c.prompts) {
            EXPECT_EQ(loaded, Savings {}) << c.file;
        }
    }
}

// Starts from a repeated member, which reads as zeros. Had the failed record stayed in the store,
// the next read would give prompts 1 instead of 0.
TEST_F(SavingsTest, a_failed_save_leaves_the_file_and_later_reads_as_they_were)
{
    write(R"({"savings":{"prompts":1,"prompts":2},"other":[1]})");
    auto before = file();
    // A directory in the place of the temporary file makes the save fail; the error text has to
    // name that path.
    std::filesystem::create_directories(m_dir / "savings.json.tmp");
    auto failed = call("savings_record", {{"tokensIn", 5}, {"tokensOut", 1}});
    ASSERT_FALSE(failed.ok);
    EXPECT_NE(failed.value.get<std::string>().find("savings.json.tmp"), std::string::npos);
    EXPECT_EQ(call("get_savings").value["prompts"], 0) << "still the unreadable value, as the file holds";
    std::filesystem::remove(m_dir / "savings.json.tmp");
    // With the obstacle gone, the wait and the flush give a pending save two chances to be
    // written. The file must still match byte for byte, with its repeated member and the unrelated
    // "other".
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    m_stores->flush();
    EXPECT_EQ(file(), before) << "no deferred save wrote the dropped record";

    // The same with a readable record and a new Stores: after the failure prompts is still 4, not
    // 5.
    write(R"({"savings":{"prompts":4}})");
    desktop::Stores stores(m_dir);
    std::filesystem::create_directories(m_dir / "savings.json.tmp");
    EXPECT_FALSE(record_savings(stores, 1, 1).ok());
    EXPECT_EQ(load_savings(stores).prompts, 4u);
    std::filesystem::remove(m_dir / "savings.json.tmp");
}
