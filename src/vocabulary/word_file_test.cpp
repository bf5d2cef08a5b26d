/*
 * Exercises the word-file reader, writer and line splitter, mostly on real files in a temporary
 * folder. The fixture puts raw bytes on disk and hands back the path; the tests pass it to the
 * reader or writer and compare the text, or the exact sentence meant for the user. The line rules
 * need no disk: a helper pulls words out of a string until none is left. Named pipes are made with
 * nobody at the other end, so code that waited on one would hang the test.
 */
#include "vocabulary/word_file.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include "support/temp_dir.h"

using namespace zuvo::vocabulary;

namespace {

class WordFile : public ::testing::Test {
protected:
    std::filesystem::path write(const std::string& name, const std::string& bytes)
    {
        // Binary mode keeps CR, LF and zero bytes as given. The temporary stream closes at the end
        // of this statement, so the bytes are in the file before its path is returned.
        std::ofstream(m_dir / name, std::ios::binary) << bytes;
        return m_dir / name;
    }
    zuvo::test::TempDir m_folder {"words"};
    const std::filesystem::path& m_dir = m_folder.path;
};

std::vector<std::string> lines(std::string_view text)
{
    // The position is passed by reference and moves past each line consumed, so the loop ends when
    // the text is used up.
    std::vector<std::string> out;
    std::size_t position = 0;
    while (auto word = next_word_line(text, position))
        out.push_back(*word);
    return out;
}

} // namespace

TEST_F(WordFile, reads_text_and_refuses_what_is_not_a_small_text_file)
{
    // A lone 0xE9 followed by LF is not valid UTF-8: it becomes one U+FFFD and the LF survives.
    EXPECT_EQ(read_word_file(write("latin1.txt", "Caf\xe9\n")).value(), "Caf\ufffd\n");
    // The explicit length 6 keeps the zero bytes; without it the string would end after "F".
    EXPECT_EQ(read_word_file(write("utf16.txt", std::string("F\0o\0o\0", 6))).error_text(), "That does not look like a text file.");
    EXPECT_EQ(read_word_file(m_dir / "missing.txt").error_text(), "The file could not be read.");
    EXPECT_EQ(read_word_file(m_dir).error_text(), "That is not a file.");
    ASSERT_EQ(::mkfifo((m_dir / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(read_word_file(m_dir / "fifo").error_text(), "That is not a file.");

    // The limit is inclusive: 1,048,576 bytes are read, one more is refused.
    auto exact = write("exact.txt", std::string(k_max_word_file, 'a'));
    EXPECT_EQ(read_word_file(exact).value().size(), k_max_word_file);
    EXPECT_EQ(read_word_file(write("big.txt", std::string(k_max_word_file + 1, 'a'))).error_text(),
        "That file is too big for a word list (1 MB at most).");

    // A link is followed to what it names.
    std::filesystem::create_symlink(m_dir / "latin1.txt", m_dir / "link.txt");
    EXPECT_EQ(read_word_file(m_dir / "link.txt").value(), "Caf\ufffd\n");
    std::filesystem::create_directory_symlink(m_dir, m_dir / "dirlink");
    EXPECT_EQ(read_word_file(m_dir / "dirlink").error_text(), "That is not a file.");
}

TEST_F(WordFile, reads_no_more_than_the_limit_whatever_the_size_says)
{
    // Files under /proc report size 0 and can hold more than the limit would allow; a file that grows
    // after the size check behaves the same.
    auto status = read_word_file("/proc/self/status");
    ASSERT_TRUE(status.ok());
    EXPECT_NE(status->find("Pid:"), std::string::npos) << "read to its end although its size says 0";
    auto path = write("grow.txt", "a\n");
    std::ofstream(path, std::ios::binary | std::ios::app) << std::string(k_max_word_file, 'b');
    EXPECT_EQ(read_word_file(path).error_text(), "That file is too big for a word list (1 MB at most).");
}

TEST_F(WordFile, line_rules)
{
    EXPECT_EQ(lines("one\r\ntwo\r\n"), lines("one\ntwo\n"));
    EXPECT_EQ(lines("one\r\ntwo\r\n"), (std::vector<std::string> {"one", "two"}));
    // Trimming comes before the "#" test, so an indented comment is skipped too.
    EXPECT_EQ(lines("   # indented comment\n#word\n\n \t \n"), std::vector<std::string> {});
    // Only the ends are trimmed, Unicode spaces included; the last line needs no LF.
    EXPECT_EQ(lines("  a b  \n\u00a0c\u3000\nlast"), (std::vector<std::string> {"a b", "c", "last"}));
    EXPECT_EQ(lines("x # not a comment"), std::vector<std::string> {"x # not a comment"});
    EXPECT_EQ(lines(""), std::vector<std::string> {});
}

TEST_F(WordFile, write_replaces_the_whole_file)
{
    // The old text is longer than the new, so any "z" left behind would show.
    auto path = write("out.txt", std::string(1000, 'z'));
    ASSERT_TRUE(write_word_file(path, "a\nb\n").ok());
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "a\nb\n");
    EXPECT_EQ(write_word_file(m_dir / "no" / "such" / "dir.txt", "x").error_text(), "The file could not be saved.");
    EXPECT_EQ(write_word_file(m_dir, "x").error_text(), "The file could not be saved.");
    ASSERT_EQ(::mkfifo((m_dir / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(write_word_file(m_dir / "fifo", "x").error_text(), "The file could not be saved.") << "no reader: refused, not waited for";
}

TEST_F(WordFile, a_path_with_a_zero_byte_names_no_file)
{
    auto real = write("a", "word\n");
    // The length 5 keeps the leading zero byte. At a system call this path would end after "a" and
    // name the existing file.
    const std::filesystem::path cut = real.string() + std::string("\0.txt", 5);
    EXPECT_EQ(read_word_file(cut).error_text(), "The file could not be read.");
    EXPECT_EQ(write_word_file(cut, "other\n").error_text(), "The file could not be saved.");
    std::ifstream in(real, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "word\n") << "the file the path would be cut to is untouched";
}
