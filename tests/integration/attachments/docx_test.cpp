// Word files: the XML walk, and real ZIP archives from libzip's writer with hand-made images for what it will not write.
#include "attachments/docx.h"

#include <gtest/gtest.h>

#include "attachments/attachment.h"
#include "attachments/reader.h"
#include "common/process.h"
#include "zip_image.h"

using namespace zuvo;
using namespace zuvo::attachments;
using namespace zuvo::attachments::testing;

namespace {

// The tests compare whole strings, so these must match the reader's messages letter for letter,
// punctuation included.
const std::string k_damaged = "This Word file could not be read (it may be damaged).";
const std::string k_too_much = "This Word file expands to far too much text to open safely.";
// Two paragraphs, the first split into two runs, with the blank between the words at the start of
// the second run. Each paragraph end adds a line break, so the raw text is "Hello world\nBye\n".
const std::string k_hello = "<w:document xmlns:w=\"w\"><w:body><w:p><w:r><w:t>Hello</w:t></w:r>"
                            "<w:r><w:t xml:space=\"preserve\"> world</w:t></w:r></w:p><w:p><w:r><w:t>Bye</w:t></w:r></w:p>"
                            "</w:body></w:document>";

// Folds a result into one string so that a table can hold successes and failures side by side: the
// text itself, or "!kind: message". The leading "!" keeps an error from passing for extracted
// text, so no expected text here may start with one.
std::string outcome(const Result<std::string>& r)
{
    if (r.ok())
        return *r;
    return "!" + std::string(kind_word(kind_of(r.error()))) + ": " + r.error_text();
}

} // namespace

TEST(DocxXmlText, keeps_run_text_tabs_and_breaks_and_fails_on_broken_xml)
{
    // Each malformed case expects this one error and nothing else: text gathered before the fault,
    // such as "text" ahead of the mismatched </w:x>, must not come back as a partial result.
    const std::string error = "!unreadable: " + k_damaged;
    struct Case { const char* what; std::string xml; std::string text; };
    // Two groups are easy to confuse. Odd but tolerated input loses only the odd piece: in the
    // references case &nbsp;, &#X41; (capital X), &#; and &; each give nothing, while &#x41; and
    // &#66; give A and B. Input that breaks the markup, such as a bare ampersand or an unclosed
    // comment, fails the whole document, even outside run text. Elements still open at the end are
    // tolerated, but the unclosed paragraph adds no line break, hence "open" without one.
    std::vector<Case> cases {
        {"two runs and a paragraph", k_hello, "Hello world\nBye\n"},
        {"tab and break elements", "<w:p><w:r><w:t>a</w:t></w:r><w:r><w:tab/></w:r><w:r><w:t>b</w:t><w:br/><w:t>c</w:t></w:r></w:p>",
            "a\tb\nc\n"},
        {"start tags of tab, br and cr count too", "<w:tab></w:tab><w:br></w:br><w:cr></w:cr>", "\t\n\n"},
        {"a tab stop in paragraph properties", "<w:pPr><w:tabs><w:tab w:val=\"left\"/></w:tabs></w:pPr>", "\t"},
        {"references in run text", "<w:t>&lt;&#x41;&nbsp;&#66;&amp;&quot;&apos;&gt;&#X41;&#;&;</w:t>", "<AB&\"'>"},
        {"references naming no character", "<w:t>a&#0;b&#x110000;c&#xD800;d&#99999999999;e</w:t>", "abcde"},
        {"references outside run text", "<w:p>&lt;x</w:p>", "\n"},
        {"CDATA is skipped", "<w:t>a<![CDATA[b<w:t>]]>c</w:t>", "ac"},
        {"a mismatched end tag after text", "<w:p><w:t>text</w:t></w:x></w:p>", error},
        {"a stray end tag", "<w:t>a</w:t></w:p>", error},
        {"a dangling ampersand", "<w:t>a & b</w:t>", error},
        {"a dangling ampersand outside run text", "<w:p>a & b</w:p>", error},
        {"a byte order mark", "\xEF\xBB\xBF<w:t>x</w:t>", "x"},
        {"CR LF and lone CR", "<w:t>a\r\nb\rc\n\rd</w:t>", "a\nb\nc\n\nd"},
        {"blanks in an end tag's name", "<w:t>x</w:t \t\n>", "x"},
        {"comments with -- inside", "<w:t>a<!-- x -- y --->b</w:t>", "ab"},
        {"an unterminated comment", "<w:t>a<!-- x", error},
        {"text after the root", "<w:document><w:t>x</w:t></w:document> more &amp; <w:t>y</w:t>", "xy"},
        {"elements left open at the end", "<w:document><w:p><w:t>open", "open"},
        {"invalid UTF-8", "<w:t>\xff</w:t>", error},
        {"empty t and p do nothing", "<w:t/>x<w:p/>", ""},
        {"a > inside an attribute value", "<w:t a=\"1>2\" b='/>'>x</w:t>", "x"},
        {"other elements' text is not run text", "<w:instrText>PAGE</w:instrText><w:delText>gone</w:delText>", ""},
        {"names without a prefix", "<t>plain</t><p/>", "plain"},
        {"declarations and instructions", "<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY e \"x>\">]><w:t>ok</w:t>", "ok"},
        {"an unterminated tag", "<w:t>x</w:t", error},
        {"a tag without a name", "<>x", error},
    };
    // The label is printed on a mismatch, since the outcome alone would not tell which of the many
    // error cases failed.
    for (const auto& c : cases)
        EXPECT_EQ(outcome(docx_xml_text(c.xml)), c.text) << c.what;
}

TEST(ReadDocxText, reads_the_main_part_of_a_real_archive)
{
    // The main part is deliberately not the first entry, so it has to be found by its name and not
    // by its position.
    auto bytes = written_zip({{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", k_hello}});
    EXPECT_EQ(outcome(read_docx_text(bytes)), "Hello world\nBye\n");
    // The same bytes through the general entry point: the upper-case extension still selects the
    // Word reader and is reported as "docx", and the line break after the last paragraph is
    // trimmed, unlike in the direct call above.
    auto read = read_attachment("Notes.DOCX", bytes);
    ASSERT_TRUE(read.ok()) << read.error_text();
    EXPECT_EQ(read->type_label, "docx");
    EXPECT_EQ(read->text, "Hello world\nBye");

    // Well-formed XML without any run text is no fault of the archive, so the refusal must speak
    // of missing text and not of damage.
    auto empty = read_attachment("a.docx", written_zip({{"word/document.xml", "<w:document><w:body/></w:document>"}}));
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error_text(), "This file has no text in it.");
}

TEST(ReadDocxText, bounds_the_entry_count)
{
    // Builds an archive with exactly `entries` entries, the main part included: the loop starts at
    // 1, so 20'000 means the document plus 19,999 empty files.
    auto archive = [](std::size_t entries) {
        std::vector<ZipEntry> all {{"word/document.xml", "<w:t>x</w:t>"}};
        for (std::size_t i = 1; i < entries; ++i)
            all.push_back({"f" + std::to_string(i), ""});
        return zip_image(all);
    };
    // The limit is inclusive: 20,000 entries still read, and one more is refused although the
    // document itself is tiny and valid.
    EXPECT_EQ(outcome(read_docx_text(archive(20'000))), "x");
    EXPECT_EQ(outcome(read_docx_text(archive(20'001))), "!zip-bomb: This Word file is not safe to open.");
}

TEST(ReadDocxText, bounds_the_main_part_declared_and_read)
{
    // The 7 bytes taken off are the tags, 3 for <a> and 4 for </a>, which makes the part exactly
    // as large as allowed. Its text stands outside a run, so acceptance shows as an empty string
    // and not as an error.
    std::string largest = "<a>" + std::string(k_max_docx_xml_bytes - 7, 'x') + "</a>";
    ASSERT_EQ(largest.size(), k_max_docx_xml_bytes);
    EXPECT_EQ(outcome(read_docx_text(written_zip({{"word/document.xml", largest}}))), "");

    // Refused on the declared size alone: its few real bytes would read well.
    ZipEntry lying {"word/document.xml", "<w:t>x</w:t>"};
    // Only the size written in the archive's records is false; the data stays a few bytes long.
    lying.declared = k_max_docx_xml_bytes + 1;
    EXPECT_EQ(outcome(read_docx_text(zip_image({lying}))), "!zip-bomb: " + k_too_much);
}

TEST(ReadDocxText, refuses_entries_it_cannot_read_safely)
{
    const std::string damaged = "!unreadable: " + k_damaged;
    // The XML is 1,025 bytes (5 + 1,014 + 6) while the record claims 100, so reading just the
    // declared part would silently cut the document.
    ZipEntry longer {"word/document.xml", "<w:t>" + std::string(1'014, 'x') + "</w:t>"};
    longer.declared = 100;
    // Expands far past the largest main part: only a read that stops at the declared size
    // calls it damaged rather than too big.
    std::string expanding = "<w:t>" + std::string(30u << 20, 'x') + "</w:t>";
    // Method 8 is deflate in the ZIP format. The 30 MiB of one repeated letter pack into a small
    // entry that claims to expand to 100 bytes.
    ZipEntry bomb {"word/document.xml", raw_deflate(expanding)};
    bomb.method = 8;
    bomb.declared = 100;
    // The checksum is the right one for the full expansion, so a refusal cannot be put down to a
    // bad checksum.
    bomb.crc = static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(expanding.data()), static_cast<uInt>(expanding.size())));
    ZipEntry bad_crc {"word/document.xml", "<w:t>x</w:t>"};
    // Size and data agree here; the checksum is the sole mismatch.
    bad_crc.crc = 0x12345678;
    ZipEntry encrypted {"word/document.xml", "<w:t>x</w:t>"};
    // Bit 0 of the ZIP flags marks an entry as encrypted. The data is left plain, so the flag
    // alone must cause the refusal.
    encrypted.flags = 1;
    // Real bzip2 data, which libzip itself would decode.
    const std::string xml = "<w:t>x</w:t>";
    // The lambda exists to set the child's input before the run. This needs the bzip2 program on
    // the machine; without it the assertion below ends the test.
    auto compressed = process::run([&] { process::Command c("bzip2", {"-c"}); c.stdin_text = xml; return c; }());
    ASSERT_TRUE(compressed.ok() && compressed->success());
    ZipEntry bzip2 {"word/document.xml", compressed->stdout_text};
    // Method 12 is bzip2 in the ZIP format. Size and checksum below are correct for the unpacked
    // XML, which leaves the method as the one reason to refuse.
    bzip2.method = 12;
    bzip2.declared = xml.size();
    bzip2.crc = static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(xml.data()), static_cast<uInt>(xml.size())));
    struct Case { const char* what; std::string bytes; };
    // All of these give the same "damaged" message. The part name is matched with its case, so
    // WORD/document.xml counts as missing. The cut at 60 bytes loses the central directory, which
    // a ZIP file keeps at its end.
    std::vector<Case> cases {
        {"data past the declared size", zip_image({longer})},
        {"inflating past the declared size", zip_image({bomb})},
        {"a bad checksum", zip_image({bad_crc})},
        {"an encrypted entry", zip_image({encrypted})},
        {"a bzip2 entry", zip_image({bzip2})},
        {"the main part in another case", written_zip({{"WORD/document.xml", k_hello}})},
        {"no main part", written_zip({{"word/other.xml", k_hello}})},
        {"plain text", "PK not really an archive"},
        {"a cut archive", written_zip({{"word/document.xml", k_hello}}).substr(0, 60)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome(read_docx_text(c.bytes)), damaged) << c.what;
}

TEST(ReadDocxText, reads_zip64_records)
{
    // The second argument selects the ZIP64 records. The document is far too small to need them,
    // so the test covers the record format without a huge archive.
    EXPECT_EQ(outcome(read_docx_text(zip_image({{"word/document.xml", k_hello}}, true))), "Hello world\nBye\n");
}
