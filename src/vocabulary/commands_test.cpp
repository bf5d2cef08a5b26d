/*
 * Runs the word-list commands by name, with JSON arguments, against a real store in a temporary
 * folder. The tests look at both sides of a change: the answer and the bytes of vocabulary.json.
 * They cover how words are normalized, the import and export files, the cap of 500 words, a save
 * that fails and changes made from several threads. Exact messages are compared, so rewording one
 * means changing it here as well.
 */
#include "vocabulary/commands.h"

#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

#include "desktop/app.h"
#include "desktop/store.h"
#include "vocabulary/words.h"
#include "support/temp_dir.h"
#include "support/command_caller.h"

using namespace zuvo;
using namespace zuvo::desktop;

namespace {

// GoogleTest builds a new fixture for each test, so each starts with its own folder and app and an
// empty word list.
class VocabularyCommands : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The store gets a subfolder, which leaves m_dir itself free for files to import and
        // export. The subfolder does not exist yet; a test that places a file in it has to create
        // it first.
        m_app.states().manage(std::make_shared<Stores>(m_dir / "data"));
    }

    Outcome call(std::string_view name, OrderedJson args = OrderedJson::object())
    {
        return zuvo::test::run_row(m_app, vocabulary::commands(), name, std::move(args));
    }
    std::string file(const std::filesystem::path& p)
    {
        // Binary, so that line ends and broken bytes are compared as they are. A file that cannot
        // be opened reads as an empty string.
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::filesystem::path write(const std::string& name, const std::string& bytes)
    {
        // The stream is a temporary and closes at the end of this statement, so the bytes are
        // written out before the path is returned.
        std::ofstream(m_dir / name, std::ios::binary) << bytes;
        return m_dir / name;
    }

    // Has to stay first: m_dir refers into it, and since members are destroyed in reverse order,
    // the app with its stores goes while the folder still exists.
    zuvo::test::TempDir m_folder {"vocab"};
    const std::filesystem::path& m_dir = m_folder.path;
    App m_app;
};

OrderedJson words(std::initializer_list<const char*> w)
{
    OrderedJson out = OrderedJson::array();
    for (auto* x : w)
        out.push_back(x);
    return out;
}

} // namespace

TEST_F(VocabularyCommands, get_set_and_add)
{
    auto got = call("get_vocabulary");
    EXPECT_EQ(got.value, OrderedJson::array());
    EXPECT_FALSE(std::filesystem::exists(m_dir / "data" / "vocabulary.json")) << "reading creates nothing";

    // The first entry is trimmed and its inner run of spaces becomes one, giving "Foo Bar". The
    // next two equal it apart from case and are dropped, so two words remain of four.
    auto set = call("set_vocabulary", {{"words", words({"  Foo   Bar ", "foo bar", "FOO BAR", "Zed"})}});
    ASSERT_TRUE(set.ok);
    EXPECT_EQ(set.value, words({"Foo Bar", "Zed"}));
    EXPECT_EQ(Json::parse(file(m_dir / "data" / "vocabulary.json"))["words"], Json::parse(R"(["Foo Bar","Zed"])"));

    auto same = call("add_vocabulary", {{"word", "zED"}});
    EXPECT_EQ(same.value, words({"Foo Bar", "Zed"})) << "the stored form stays";
    // A tab is removed and not turned into a space, so this becomes "newone" and not "new one".
    auto added = call("add_vocabulary", {{"word", " new\tone "}});
    EXPECT_EQ(added.value, words({"Foo Bar", "Zed", "newone"}));
    EXPECT_EQ(call("get_vocabulary").value, added.value);

    // One entry of the wrong type refuses the whole call; the valid "a" beside it is not saved
    // either.
    EXPECT_EQ(call("set_vocabulary", {{"words", OrderedJson::array({"a", 1})}}).value,
        "invalid args `words` for command `set_vocabulary`: invalid type: integer `1`, expected a string");
    EXPECT_FALSE(call("set_vocabulary").ok);
    EXPECT_FALSE(call("add_vocabulary", {{"word", nullptr}}).ok);
    EXPECT_EQ(call("get_vocabulary").value, added.value) << "bad input changes nothing";
}

TEST_F(VocabularyCommands, a_stored_list_of_the_wrong_shape_reads_empty)
{
    std::filesystem::create_directories(m_dir / "data");
    // The single number makes the whole list read as empty; "ok" is not rescued. The next save
    // replaces only "words" and leaves the other key of the file alone.
    write("data/vocabulary.json", R"({"words":["ok",5],"other":true})");
    EXPECT_EQ(call("get_vocabulary").value, OrderedJson::array());
    auto added = call("add_vocabulary", {{"word", "x"}});
    EXPECT_EQ(added.value, words({"x"}));
    EXPECT_EQ(Json::parse(file(m_dir / "data" / "vocabulary.json")), Json::parse(R"({"words":["x"],"other":true})"));
}

TEST_F(VocabularyCommands, import_and_export_round_trip)
{
    call("set_vocabulary", {{"words", words({"Kubernetes"})}});
    // Six lines, of which three bring a new word: "kubernetes" is already stored in another case,
    // and the comment and the blank line do not count. The lone byte \xe9 is not valid UTF-8 and
    // becomes U+FFFD, the tab disappears, and the last line counts without a line end.
    auto source = write("in.txt", "kubernetes\r\n# comment\r\n  Zuvo  \r\n\r\nCaf\xe9\r\nTab\tJoined");
    auto imported = call("vocabulary_import", {{"path", source.string()}});
    ASSERT_TRUE(imported.ok) << imported.value;
    EXPECT_EQ(imported.value, (OrderedJson {{"words", words({"Kubernetes", "Zuvo", "Caf\ufffd", "TabJoined"})}, {"not_imported", 0}}));

    // The target already holds 5000 bytes, far more than the export writes, so any remains of the
    // old content would show in the comparison.
    auto target = write("out.txt", std::string(5000, 'x'));
    ASSERT_TRUE(call("vocabulary_export", {{"path", target.string()}}).ok);
    EXPECT_EQ(file(target), "Kubernetes\nZuvo\nCaf\ufffd\nTabJoined\n");
    auto again = call("vocabulary_import", {{"path", target.string()}});
    EXPECT_EQ(again.value, imported.value) << "importing the export changes nothing";
    EXPECT_EQ(call("get_vocabulary").value, imported.value["words"]);

    call("set_vocabulary", {{"words", OrderedJson::array()}});
    ASSERT_TRUE(call("vocabulary_export", {{"path", target.string()}}).ok);
    EXPECT_EQ(file(target), "") << "an empty list gives an empty file";

    // A path that does not exist and a path that is a folder get different messages when reading.
    EXPECT_EQ(call("vocabulary_import", {{"path", (m_dir / "nope").string()}}).value, "The file could not be read.");
    EXPECT_EQ(call("vocabulary_import", {{"path", m_dir.string()}}).value, "That is not a file.");
    EXPECT_EQ(call("vocabulary_export", {{"path", m_dir.string()}}).value, "The file could not be saved.");
    EXPECT_EQ(call("vocabulary_import").value, "invalid args `path` for command `vocabulary_import`: command vocabulary_import missing required key path");
}

// The answer says how many words of the file the 500-word cap left out: none when the file filled
// the list exactly or held only words already in it.
TEST_F(VocabularyCommands, import_up_to_the_cap_says_what_it_left_out)
{
    // The number makes each word distinct, so none is merged as a duplicate and n stays the true
    // length. Another prefix gives words that do not overlap with the default ones.
    auto list = [](int n, const char* prefix = "w") {
        OrderedJson out = OrderedJson::array();
        for (int i = 0; i < n; ++i)
            out.push_back(prefix + std::to_string(i));
        return out;
    };
    auto lines = [](const OrderedJson& words) {
        std::string text;
        for (auto& w : words)
            text += w.get<std::string>() + "\n";
        return text;
    };
    struct Case { const char* what; OrderedJson stored; std::string file; std::size_t kept; int not_imported; };
    // 499 stored words and two new ones make 501, one over the cap, so one is reported. In the
    // fifth row "EXTRA" repeats "extra", so the answer is 2 and not 3. A line with only a
    // zero-width space counts as blank.
    const Case cases[] = {
        {"500 words into an empty list", list(0), lines(list(500)), 500, 0},
        {"one word into 499", list(499), "extra\n", 500, 0},
        {"two words into 499", list(499), "extra\nmore\n", 500, 1},
        {"words already in a full list, in another case, and blanks", list(500), "W1\nw2\n\u200b\n# more\n", 500, 0},
        {"new words into a full list, one twice", list(500), "extra\nmore\nEXTRA\n", 500, 2},
        {"501 words into an empty list", list(0), lines(list(501, "x")), 500, 1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Replaces the whole list, so no case sees the words of the one before.
        call("set_vocabulary", {{"words", c.stored}});
        auto imported = call("vocabulary_import", {{"path", write("more.txt", c.file).string()}});
        ASSERT_TRUE(imported.ok) << imported.value;
        EXPECT_EQ(imported.value["words"].size(), c.kept);
        EXPECT_EQ(imported.value["not_imported"], c.not_imported);
        EXPECT_EQ(call("get_vocabulary").value, imported.value["words"]);
    }
    // Compares the words themselves and their order, where the table above checks only the size
    // for a full list.
    call("set_vocabulary", {{"words", list(500)}});
    EXPECT_EQ(call("vocabulary_import", {{"path", write("more.txt", "extra\n").string()}}).value["words"], list(500))
        << "a full list stays as it is";
}

TEST_F(VocabularyCommands, a_failed_save_keeps_the_file_and_the_list_it_holds)
{
    const auto stored = m_dir / "data" / "vocabulary.json";
    call("set_vocabulary", {{"words", words({"Alpha", "Bravo"})}});
    const auto before = file(stored);
    // A folder under the name of the save's temporary file makes each save fail. Unlike removed
    // write permission, this also works when the tests run as root.
    std::filesystem::create_directories(m_dir / "data" / "vocabulary.json.tmp");
    auto source = write("more.txt", "Charlie\n");
    // Each of these would visibly change the list if it got through: the first drops "Alpha", the
    // others add a word.
    for (auto [name, args] : std::initializer_list<std::pair<const char*, OrderedJson>> {
             {"set_vocabulary", {{"words", words({"Bravo"})}}},
             {"add_vocabulary", {{"word", "Delta"}}},
             {"vocabulary_import", {{"path", source.string()}}}}) {
        SCOPED_TRACE(name);
        auto failed = call(name, args);
        ASSERT_FALSE(failed.ok);
        EXPECT_NE(failed.value.get<std::string>().find("vocabulary.json.tmp"), std::string::npos) << failed.value;
        EXPECT_EQ(file(stored), before);
        EXPECT_EQ(call("get_vocabulary").value, words({"Alpha", "Bravo"})) << "reads answer what the file holds";
    }
    // Nothing refused reaches the file later: not with the next change, not with the exit's flush.
    std::filesystem::remove(m_dir / "data" / "vocabulary.json.tmp");
    // The answer has "Echo" but neither "Delta" nor "Charlie", so the refused changes did not
    // linger in memory either.
    EXPECT_EQ(call("add_vocabulary", {{"word", "Echo"}}).value, words({"Alpha", "Bravo", "Echo"}));
    m_app.state<Stores>()->flush();
    EXPECT_EQ(Json::parse(file(stored)), Json::parse(R"({"words":["Alpha","Bravo","Echo"]})"));
}

TEST_F(VocabularyCommands, concurrent_changes_are_never_lost)
{
    // Imports and additions from many threads: every word must end up in the list.
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([this, t] {
            // One file per thread, so the threads meet only at the word list and not while writing
            // their sources.
            auto path = write("t" + std::to_string(t) + ".txt", "import" + std::to_string(t) + "\n");
            for (int i = 0; i < 5; ++i) {
                call("add_vocabulary", {{"word", "add" + std::to_string(t) + "_" + std::to_string(i)}});
                call("vocabulary_import", {{"path", path.string()}});
            }
        });
    }
    for (auto& t : threads)
        t.join();
    // 8 threads add 5 different words each, which makes 40. Each also imports its one word five
    // times, which counts once, so 8 more make 48. Fewer would mean that one load-change-save
    // overwrote another.
    EXPECT_EQ(call("get_vocabulary").value.size(), 8u * 5 + 8);
}
