#include "vocabulary/words.h"

#include <fstream>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

#include "common/json.h"
#include "desktop/app.h"
#include "desktop/store.h"
#include "vocabulary/commands.h"

using namespace zuvo;
using namespace zuvo::vocabulary;

namespace {

std::string repeat(std::string_view piece, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out += piece;
    return out;
}

// An application over a fresh data folder, with the store facility and no deferred save racing the test.
class WordList : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dir = std::filesystem::temp_directory_path() / ("zuvo-words-" + std::to_string(::getpid()) + "-"
            + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(m_dir);
        m_app.states().manage(std::make_shared<desktop::Stores>(m_dir, std::chrono::hours(1)));
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    desktop::Stores& stores() { return *m_app.state<desktop::Stores>(); }
    std::string file()
    {
        std::ifstream in(m_dir / "vocabulary.json");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void write(const std::string& text)
    {
        std::filesystem::create_directories(m_dir);
        std::ofstream(m_dir / "vocabulary.json") << text;
    }
    Json stored_words() { return Json::parse(file())["words"]; }

    std::filesystem::path m_dir;
    desktop::App m_app {std::make_shared<InlineExecutor>()};
};

} // namespace

TEST(Normalizer, cleans_caps_and_deduplicates)
{
    struct Case { Words in; Words out; const char* what; };
    const std::string letters100(100, 'a');
    const Case cases[] = {
        {{"  Foo   Bar ", "foo bar", "FOO BAR"}, {"Foo Bar"}, "case and blanks: the first spelling wins"},
        {{"ab\tcd"}, {"abcd"}, "a tab between letters joins them"},
        {{"a\nb\rc\x01" "d\x7f" "e\xc2\x85" "f\xc2\x9f" "g"}, {"abcdefg"}, "C0, DEL and C1 controls removed"},
        {{"a\xc2\xa0\xe3\x80\x80 b", "x\xe2\x80\xa8y"}, {"a b", "x y"}, "Unicode white space collapses to one space"},
        {{"", "   ", "\t\n"}, {}, "empty words dropped"},
        {{letters100}, {std::string(80, 'a')}, "cut to 80 code points"},
        {{std::string(79, 'a') + "  b"}, {std::string(79, 'a')}, "a cut ending in a space is trimmed to 79"},
        {{repeat("é", 90)}, {repeat("é", 80)}, "the cut counts code points, not bytes"},
        {{"ÉCOLE", "école"}, {"ÉCOLE"}, "full lower case: one word"},
        {{"STRASSE", "straße"}, {"STRASSE", "straße"}, "lower case, not case folding: two words"},
        {{"\xce\x9f\xce\x94\xce\x9f\xce\xa3", "\xce\xbf\xce\xb4\xce\xbf\xcf\x82", "\xce\xbf\xce\xb4\xce\xbf\xcf\x83"},
            {"\xce\x9f\xce\x94\xce\x9f\xce\xa3", "\xce\xbf\xce\xb4\xce\xbf\xcf\x83"}, "final sigma: ΟΔΟΣ lowers to οδος (ς), not οδοσ (σ)"},
        {{"\xc4\xb0stanbul", "i\xcc\x87stanbul"}, {"\xc4\xb0stanbul"}, "İ lowers to i and a combining dot"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(normalize_words(c.in), c.out) << c.what;
}

TEST(Normalizer, keeps_the_first_500_kept_words_and_stops_there)
{
    Words in {"", "w0", "W0"};
    for (int i = 0; i < 600; ++i)
        in.push_back("w" + std::to_string(i));
    auto out = normalize_words(in);
    ASSERT_EQ(out.size(), 500u) << "dropped words do not count toward the cap";
    EXPECT_EQ(out.front(), "w0");
    EXPECT_EQ(out.back(), "w499");
}

TEST_F(WordList, loading_gives_an_empty_list_for_anything_wrong_and_writes_nothing)
{
    EXPECT_EQ(load_words(stores()), Words {});
    EXPECT_FALSE(std::filesystem::exists(m_dir)) << "no vocabulary.json is created by reading";

    struct Case { const char* file; Words words; };
    const Case cases[] = {
        {R"({"words":["a","  b  ","A"],"other":1})", {"a", "b"}},
        {R"({"words":["a",1]})", {}},
        {R"({"words":"a"})", {}},
        {R"({"words":null})", {}},
        {R"({"other":["a"]})", {}},
        {"not json", {}},
    };
    for (const auto& c : cases) {
        write(c.file);
        desktop::Stores fresh(m_dir);
        EXPECT_EQ(load_words(fresh), c.words) << c.file;
        EXPECT_EQ(file(), c.file) << "the file stays untouched";
    }
}

TEST_F(WordList, set_and_add_answer_and_store_the_normalised_list_keeping_other_members)
{
    write(R"({"keep":{"b":1,"a":2},"words":["old"]})");
    auto set = set_vocabulary(m_app, {"  Foo   Bar ", "foo bar", "FOO BAR", "x\ty"});
    ASSERT_TRUE(set.ok()) << set.error_text();
    EXPECT_EQ(*set, (Words {"Foo Bar", "xy"})) << "the argument replaces the stored list";
    EXPECT_EQ(Json::parse(file()), Json::parse(R"({"keep":{"a":2,"b":1},"words":["Foo Bar","xy"]})"));

    auto before = file();
    auto same = add_vocabulary(m_app, " foo  BAR");
    ASSERT_TRUE(same.ok());
    EXPECT_EQ(*same, (Words {"Foo Bar", "xy"})) << "the stored spelling wins";
    EXPECT_EQ(file(), before);

    auto added = add_vocabulary(m_app, "Zuvo\n");
    ASSERT_TRUE(added.ok());
    EXPECT_EQ(*added, (Words {"Foo Bar", "xy", "Zuvo"}));
    EXPECT_EQ(stored_words(), Json::parse(R"(["Foo Bar","xy","Zuvo"])"));

    ASSERT_TRUE(set_vocabulary(m_app, {"", "  "}).ok());
    EXPECT_EQ(stored_words(), Json::array());

    Words full;
    for (int i = 0; i < 500; ++i)
        full.push_back("w" + std::to_string(i));
    ASSERT_TRUE(set_vocabulary(m_app, full).ok());
    auto capped = add_vocabulary(m_app, "one more");
    ASSERT_TRUE(capped.ok());
    EXPECT_EQ(*capped, full);
}

TEST_F(WordList, a_failed_save_answers_the_store_text_and_keeps_the_list_in_memory_only)
{
    ASSERT_TRUE(set_vocabulary(m_app, {"kept"}).ok());
    const auto before = file();
    std::filesystem::create_directories(m_dir / "vocabulary.json.tmp");

    auto failed = add_vocabulary(m_app, "new");
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error_text().find("vocabulary.json.tmp"), std::string::npos) << failed.error_text();
    EXPECT_EQ(file(), before);
    EXPECT_EQ(load_words(stores()), (Words {"kept", "new"})) << "later reads answer the store's copy";

    std::filesystem::remove(m_dir / "vocabulary.json.tmp");
    ASSERT_TRUE(add_vocabulary(m_app, "third").ok());
    EXPECT_EQ(stored_words(), Json::parse(R"(["kept","new","third"])")) << "the next save writes it";
}

TEST_F(WordList, concurrent_changes_are_never_lost)
{
    std::filesystem::create_directories(m_dir);
    const int threads = 4;
    const int per_thread = 15;
    std::vector<std::jthread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                std::string word = "t" + std::to_string(t) + "w" + std::to_string(i);
                if (t % 2 == 0) {
                    ASSERT_TRUE(add_vocabulary(m_app, word).ok());
                } else {
                    auto path = m_dir / (word + ".txt");
                    std::ofstream(path) << word << "\n";
                    ASSERT_TRUE(vocabulary_import(m_app, path).ok());
                }
            }
        });
    }
    workers.clear();
    auto words = load_words(stores());
    EXPECT_EQ(words.size(), static_cast<std::size_t>(threads * per_thread));
    EXPECT_EQ(stored_words().size(), static_cast<std::size_t>(threads * per_thread));
}
