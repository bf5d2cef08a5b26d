#include "vocabulary/word_file.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/json.h"
#include "desktop/app.h"
#include "desktop/store.h"
#include "vocabulary/commands.h"

using namespace zuvo;
using namespace zuvo::vocabulary;

namespace {

class WordFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dir = std::filesystem::temp_directory_path() / ("zuvo-wordfile-" + std::to_string(::getpid()) + "-"
            + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir / "files");
        m_app.states().manage(std::make_shared<desktop::Stores>(m_dir / "data", std::chrono::hours(1)));
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    std::filesystem::path put(const std::string& name, const std::string& bytes)
    {
        auto path = m_dir / "files" / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    static std::string read(const std::filesystem::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string vocabulary_file() { return read(m_dir / "data" / "vocabulary.json"); }
    // The answer of an import as text, or its error.
    std::string import(const std::filesystem::path& path)
    {
        auto words = vocabulary_import(m_app, path);
        return words.ok() ? dump(Json(*words)) : words.error_text();
    }

    std::filesystem::path m_dir;
    desktop::App m_app {std::make_shared<InlineExecutor>()};
};

} // namespace

TEST(WordLines, lines_are_trimmed_and_blank_or_comment_lines_skipped)
{
    struct Case { const char* text; Words words; };
    const Case cases[] = {
        {"one\ntwo\n", {"one", "two"}},
        {"one\r\ntwo\r\n", {"one", "two"}},
        {"one\r\ntwo", {"one", "two"}},
        {"   # indented comment\n#glued\n\n \t \n", {}},
        {"  spaced  word \t\nx # not a comment\n", {"spaced  word", "x # not a comment"}},
        {"\xc2\xa0nbsp\xe3\x80\x80\n", {"nbsp"}},
        {"", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(word_lines(c.text), c.words) << c.text;
}

TEST_F(WordFiles, import_refusals_leave_the_stored_list_as_it_was)
{
    ASSERT_TRUE(set_vocabulary(m_app, {"kept"}).ok());
    const auto before = vocabulary_file();

    const std::string limit(k_max_word_file_bytes, 'a');
    auto folder = m_dir / "files" / "folder";
    std::filesystem::create_directories(folder);
    auto fifo = m_dir / "files" / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto to_folder = m_dir / "files" / "link-to-folder";
    std::filesystem::create_directory_symlink(folder, to_folder);
    auto dangling = m_dir / "files" / "dangling";
    std::filesystem::create_symlink(m_dir / "files" / "nowhere", dangling);

    struct Case { std::filesystem::path path; const char* answer; };
    const Case cases[] = {
        {m_dir / "files" / "missing.txt", "The file could not be read."},
        {dangling, "The file could not be read."},
        {std::string("with\0nul", 8), "The file could not be read."},
        {folder, "That is not a file."},
        {to_folder, "That is not a file."},
        {fifo, "That is not a file."},
        {"/dev/null", "That is not a file."},
        {put("big.txt", limit + "\n"), "That file is too big for a word list (1 MB at most)."},
        {put("utf16.txt", std::string("w\0o\0r\0d\0\n\0", 10)), "That does not look like a text file."},
        {put("nul.txt", std::string("word\n\0", 6)), "That does not look like a text file."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(import(c.path), c.answer) << c.path;
        EXPECT_EQ(vocabulary_file(), before) << c.path;
    }
}

TEST_F(WordFiles, import_reads_real_files_and_merges_after_the_stored_words)
{
    ASSERT_TRUE(set_vocabulary(m_app, {"Zuvo"}).ok());
    struct Case { std::string bytes; const char* answer; };
    const Case cases[] = {
        {"alpha\r\nbeta\r\n", R"(["Zuvo","alpha","beta"])"},
        {"alpha\nbeta\n# comment\n\n", R"(["Zuvo","alpha","beta"])"},
        {"ZUVO\nBETA\ngamma", R"(["Zuvo","alpha","beta","gamma"])"},
        {"Caf\xe9\n", R"(["Zuvo","alpha","beta","gamma","Caf�"])"},
        {"tab\tjoined\n", R"(["Zuvo","alpha","beta","gamma","Caf�","tabjoined"])"},
        {"  # nothing here\n", R"(["Zuvo","alpha","beta","gamma","Caf�","tabjoined"])"},
    };
    int n = 0;
    for (const auto& c : cases) {
        auto path = put("f" + std::to_string(n++) + ".txt", c.bytes);
        EXPECT_EQ(import(path), c.answer) << c.bytes;
        EXPECT_EQ(dump(Json::parse(vocabulary_file())["words"]), c.answer);
    }

    // Exactly 1 MiB passes; a symbolic link is followed to its file.
    std::string limit = "edge\n" + std::string(k_max_word_file_bytes - 5, ' ');
    ASSERT_EQ(limit.size(), k_max_word_file_bytes);
    auto target = put("limit.txt", limit);
    auto link = m_dir / "files" / "link.txt";
    std::filesystem::create_symlink(target, link);
    auto words = vocabulary_import(m_app, link);
    ASSERT_TRUE(words.ok()) << words.error_text();
    EXPECT_EQ(words->back(), "edge");
}

TEST_F(WordFiles, import_stops_reading_past_the_limit_whatever_the_size_says)
{
    // Kernel files report a size of 0; this one holds megabytes.
    const std::filesystem::path kallsyms = "/proc/kallsyms";
    struct stat st {};
    if (::stat(kallsyms.c_str(), &st) != 0 || st.st_size != 0 || read(kallsyms).size() <= k_max_word_file_bytes)
        GTEST_SKIP() << "no readable size-0 file above 1 MiB here";
    EXPECT_EQ(import(kallsyms), "That file is too big for a word list (1 MB at most).");
    EXPECT_FALSE(std::filesystem::exists(m_dir / "data" / "vocabulary.json"));
}

TEST_F(WordFiles, import_into_a_full_list_answers_the_same_500_words)
{
    Words full;
    for (int i = 0; i < 500; ++i)
        full.push_back("w" + std::to_string(i));
    ASSERT_TRUE(set_vocabulary(m_app, full).ok());
    auto words = vocabulary_import(m_app, put("more.txt", "new\nother\n"));
    ASSERT_TRUE(words.ok());
    EXPECT_EQ(*words, full);
}

TEST_F(WordFiles, export_writes_one_word_per_line_and_round_trips)
{
    auto path = m_dir / "files" / "export.txt";
    ASSERT_TRUE(vocabulary_export(m_app, path).ok());
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(std::filesystem::file_size(path), 0u) << "an empty list gives an empty file";

    ASSERT_TRUE(set_vocabulary(m_app, {"Zuvo", "straße", "Café au lait"}).ok());
    put("export.txt", std::string(5000, 'x'));
    ASSERT_TRUE(vocabulary_export(m_app, path).ok());
    EXPECT_EQ(read(path), "Zuvo\nstraße\nCafé au lait\n") << "an existing longer file keeps only the new content";

    const auto before = vocabulary_file();
    EXPECT_EQ(import(path), R"(["Zuvo","straße","Café au lait"])");
    EXPECT_EQ(vocabulary_file(), before) << "importing the export changes nothing";

    auto fifo = m_dir / "files" / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const auto& bad : {m_dir / "files", m_dir / "files" / "no" / "such" / "folder.txt", fifo}) {
        auto failed = vocabulary_export(m_app, bad);
        ASSERT_FALSE(failed.ok()) << bad;
        EXPECT_EQ(failed.error_text(), "The file could not be saved.");
    }
}
