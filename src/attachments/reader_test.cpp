/*
 * Runs the reader's public functions on tables of inputs and expected results, so that a rule is
 * pinned by literal examples. Rows of the first test go through read_attachment and are compared
 * either with a label and text or with a refusal's kind and message. Later tests fix the size and
 * character bounds at their exact edges, then call the name, text and extension helpers directly.
 * The tests share no state; the small builders at the top make inputs that are awkward as
 * literals, such as a NUL at a chosen offset.
 */
#include "attachments/reader.h"

#include <gtest/gtest.h>

#include "common/unicode.h"

using namespace zuvo;
using namespace zuvo::attachments;

namespace {

// The offset has to be below the size, because it indexes the string unchecked.
std::string with_nul_at(std::size_t at, std::size_t size)
{
    std::string bytes(size, 'a');
    bytes[at] = '\0';
    return bytes;
}

std::string repeat(std::string_view unit, std::size_t times)
{
    std::string out;
    out.reserve(unit.size() * times);
    for (std::size_t i = 0; i < times; ++i)
        out += unit;
    return out;
}

// The view covers the by-value parameter and ends with this call; the caller gets a string of its
// own.
std::string utf8(char32_t c) { return unicode::encode(std::u32string_view(&c, 1)); }

// A read: the label and text expected; a refusal: "!" and the kind word, and the message.
struct Case {
    std::string what;
    std::string name;
    std::string bytes;
    std::string expect;
    std::string text_or_message;
};

} // namespace

TEST(ReadAttachment, follows_the_rules_for_each_kind_of_file)
{
    const std::string not_supported = "This kind of file is not supported yet.";
    const std::string no_text = "This file has no text in it.";
    const std::string not_pdf = "This file is not a PDF, or it is damaged.";
    // Without an extension the label is "text". The extension is taken from the raw name, so
    // "a.b/c" is labelled "b/c". The NUL check covers offsets 0 to 8,191: at 8,192 the NUL is
    // merely cleaned away, and 8,194 bytes leave 8,193 letters. Since cleaning drops CR as a
    // control, line breaks have to be converted before it, or "one\rtwo" would be joined into one
    // word.
    std::vector<Case> cases {
        {"an upper-case .PDF goes to the PDF reader", "Report.PDF", "hello", "!unreadable", not_pdf},
        {"a refused extension is named lower-cased", "Photo.JPG", "x", "!unsupported", "This kind of file (.jpg) is not supported yet."},
        {"only the last extension counts", "backup.tar.gz", "x", "!unsupported", "This kind of file (.gz) is not supported yet."},
        {"a leading dot is no extension", ".env", "KEY=1", "text", "KEY=1"},
        {"env is a text extension", "prod.env", "KEY=1", "env", "KEY=1"},
        {"a trailing dot is no extension", "notes.", "hi", "text", "hi"},
        {"an unknown extension holding text", "data.xyz", "hello", "xyz", "hello"},
        {"an unknown extension with a NUL", "data.xyz", with_nul_at(100, 200), "!unsupported", not_supported},
        {"no extension with a NUL", "README", with_nul_at(0, 10), "!unsupported", not_supported},
        {"a text extension with a NUL", "data.txt", with_nul_at(100, 200), "!binary", "This file looks like a binary file, not text."},
        {"a NUL at 8,191 is seen", "a.txt", with_nul_at(8'191, 9'000), "!binary", "This file looks like a binary file, not text."},
        {"a NUL at 8,192 is removed", "a.txt", with_nul_at(8'192, 8'194), "txt", std::string(8'193, 'a')},
        {"the extension comes before the name is cleaned", "a.b/c", "hello", "b/c", "hello"},
        {"an empty text file", "a.txt", "", "!empty", no_text},
        {"only blanks and zero-width spaces", "a.txt", " \r\n\t" + utf8(0x200B) + " ", "!empty", no_text},
        {"an empty PDF", "empty.pdf", "", "!unreadable", not_pdf},
        {"a blank before the PDF header", "x.pdf", " %PDF-1.4\n", "!unreadable", not_pdf},
        {"four bytes of header", "x.pdf", "%PDF", "!unreadable", not_pdf},
        {"plain text named .docx", "x.docx", "just text", "!unreadable", "This Word file could not be read (it may be damaged)."},
        {"text is trimmed at both ends", "a.md", " \n hi there \u3000\n", "md", "hi there"},
        {"each maximal invalid sequence is one U+FFFD", "a.txt", "a\xff" "b\xe2\x82" "c", "txt",
            "a" + utf8(0xFFFD) + "b" + utf8(0xFFFD) + "c"},
        {"the joiner stays, invisible marks go", "a.txt",
            "a" + utf8(0x200D) + "b" + utf8(0x200B) + "c" + utf8(0xFEFF) + "d" + utf8(0x202E) + "e", "txt",
            "a" + utf8(0x200D) + "bcde"},
        {"a lone CR is a line break, as in a pasted text", "a.txt", "one\ntwo CR\rthree", "txt", "one\ntwo CR\nthree"},
        {"CR LF is one line break, CR CR two, TAB stays", "a.txt", "a\r\nb\tc\r\rd\r", "txt", "a\nb\tc\n\nd"},
        {"a control beside a CR goes, the line break stays", "a.csv", "a\x01\r\x02" "b", "csv", "a\nb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto read = read_attachment(c.name, c.bytes);
        // No expected label begins with "!", so the mark cannot be mistaken for one.
        if (c.expect.starts_with("!")) {
            // ASSERT leaves the whole test, so the error is not read from a successful result; the
            // rows after a failed one do not run.
            ASSERT_FALSE(read.ok()) << read->text;
            EXPECT_EQ(kind_word(kind_of(read.error())), c.expect.substr(1));
            EXPECT_EQ(read.error_text(), c.text_or_message);
        } else {
            ASSERT_TRUE(read.ok()) << read.error_text();
            EXPECT_EQ(read->type_label, c.expect);
            EXPECT_EQ(read->text, c.text_or_message);
            // The size is that of the input before cleaning: the row with a NUL at 8,192 reports
            // 8,194 bytes for 8,193 characters of text.
            EXPECT_EQ(read->size_bytes, c.bytes.size());
            EXPECT_FALSE(read->truncated);
        }
    }
}

TEST(ReadAttachment, refuses_more_than_five_mebibytes_before_anything_else)
{
    struct Size { std::size_t bytes; const char* shown; };
    // Sizes are shown in units of 1,048,576 bytes with one decimal. One byte over the limit still
    // reads "5.0", and 5,505,024 is exactly 5.25, expected as "5.2", so rounding halves upwards
    // would fail here.
    for (auto [bytes, shown] : {Size {5'242'881, "5.0"}, Size {5'505'024, "5.2"}, Size {6'291'456, "6.0"}}) {
        // A refused extension is not even looked at.
        auto read = read_attachment("Photo.JPG", std::string(bytes, 'a'));
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(kind_of(read.error()), AttachmentErrorKind::TooLarge);
        EXPECT_EQ(read.error_text(), std::string("This file is ") + shown + " MB; the limit is 5 MB per file.");
    }
    // The limit is inclusive: 5 x 1,048,576 = 5,242,880 bytes are accepted, and the reported size
    // stays whole although the text exceeds the character bound.
    auto limit = read_attachment("a.txt", std::string(5'242'880, 'a'));
    ASSERT_TRUE(limit.ok());
    EXPECT_EQ(limit->size_bytes, 5'242'880u);
}

TEST(ReadAttachment, bounds_the_text_in_characters_not_bytes)
{
    const std::string e_acute = "\xc3\xa9";
    // Each character takes two bytes, so a bound counted in bytes would cut this text at half its
    // length.
    auto whole = read_attachment("a.txt", repeat(e_acute, 1'000'000));
    ASSERT_TRUE(whole.ok());
    EXPECT_FALSE(whole->truncated);
    EXPECT_EQ(whole->text.size(), 2'000'000u);

    // One character over the bound sets the flag and drops just the "x"; the size still counts all
    // 2,000,001 bytes.
    auto cut = read_attachment("a.txt", repeat(e_acute, 1'000'000) + "x");
    ASSERT_TRUE(cut.ok());
    EXPECT_TRUE(cut->truncated);
    EXPECT_EQ(cut->text, repeat(e_acute, 1'000'000));
    EXPECT_EQ(cut->size_bytes, 2'000'001u);

    // The cut text is not trimmed again.
    auto spaced = read_attachment("a.txt", std::string(999'999, 'x') + "  y");
    ASSERT_TRUE(spaced.ok());
    // 999,999 letters and the first blank make 1,000,000 characters. The "y" protects both blanks
    // from the trim, which runs before the cut, so one blank is left at the end.
    EXPECT_EQ(spaced->text, std::string(999'999, 'x') + " ");
}

TEST(CleanAttachmentName, keeps_the_last_component_cleaned_and_bounded)
{
    struct Name { std::string given; std::string cleaned; };
    // Cleaning, trimming and then cutting to 200 characters explains the rows: 199 letters and a
    // blank fill the bound, so that blank survives, and 250 two-byte characters become 200, or 400
    // bytes. A name with nothing left becomes "attachment".
    std::vector<Name> names {
        {"C:\\Users\\me\\notes.txt", "notes.txt"},
        {"folder/", "attachment"},
        {"", "attachment"},
        {"a\tb\nc.txt", "a b c.txt"},
        {"  spaced.txt  ", "spaced.txt"},
        {std::string(250, 'x'), std::string(200, 'x')},
        {repeat("\xc3\xa9", 250), repeat("\xc3\xa9", 200)},
        {std::string(199, 'x') + " y", std::string(199, 'x') + " "},
        {utf8(0x200B) + utf8(0x200B), "attachment"},
        {"\xff.txt", utf8(0xFFFD) + ".txt"},
    };
    for (const auto& n : names)
        EXPECT_EQ(clean_attachment_name(n.given), n.cleaned) << n.given;
    // A file's own name is kept whole: only the cleaning applies.
    EXPECT_EQ(clean_attachment_name("a\\b.txt", NameKind::FileName), "a\\b.txt");
    EXPECT_EQ(clean_attachment_name("report" + utf8(0x202E) + "txt.exe\t", NameKind::FileName), "reporttxt.exe");
    EXPECT_EQ(clean_attachment_name(utf8(0x200B), NameKind::FileName), "attachment");
    auto read = read_attachment("dir/a.b/c", "hello");
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->name, "c");
}

TEST(CleanText, removes_each_range_up_to_its_edges_and_keeps_its_neighbours)
{
    struct Range { char32_t first; char32_t last; };
    // The gaps between ranges matter as much as the ranges: TAB and LF lie between the first two,
    // and the joiner U+200D between U+200C and U+200E.
    std::vector<Range> removed {{0x00, 0x08}, {0x0B, 0x1F}, {0x7F, 0x9F}, {0x200B, 0x200C}, {0x200E, 0x200F},
        {0x202A, 0x202E}, {0x2060, 0x2060}, {0x2066, 0x2069}, {0xFEFF, 0xFEFF}};
    for (auto [first, last] : removed) {
        SCOPED_TRACE(::testing::Message() << std::hex << "U+" << std::uint32_t(first) << "..U+" << std::uint32_t(last));
        std::string text = "<" + utf8(first) + utf8(last) + ">";
        EXPECT_EQ(clean_text(text), "<>");
        // The character type is unsigned, so 0 - 1 would wrap to an invalid code point; the range
        // starting at 0 is therefore checked only on its upper side, with TAB. Two touching ranges
        // must be listed as one, or a neighbour would itself be removed.
        std::string neighbours = (first > 0 ? utf8(first - 1) : std::string()) + utf8(last + 1);
        EXPECT_EQ(clean_text(neighbours), neighbours);
    }
    // Blanks at the ends stay: trimming belongs to the callers of clean_text.
    EXPECT_EQ(clean_text("  a \n\t b  "), "  a \n\t b  ");
}

TEST(ExtensionTables, hold_the_listed_extensions_and_share_none)
{
    for (auto ext : {"txt", "markdown", "jsonl", "ps1", "properties", "env", "r", "h"})
        EXPECT_TRUE(is_text_extension(ext)) << ext;
    for (auto ext : {"png", "heif", "woff2", "7z", "xlsx", "numbers", "a", "o"})
        EXPECT_TRUE(is_refused_extension(ext)) << ext;
    // "pdf" and "docx" have readers of their own and so are in neither table. "TXT" shows that the
    // lookup is case-sensitive: callers pass the lower-cased result of file_extension.
    for (auto ext : {"pdf", "docx", "TXT", "xyz", ""}) {
        EXPECT_FALSE(is_text_extension(ext)) << ext;
        EXPECT_FALSE(is_refused_extension(ext)) << ext;
    }
}
