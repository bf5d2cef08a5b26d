/*
 * Feeds small XML fragments to docx_xml_text and compares the outcome with one expected string per
 * case. Text and refusals share that string: outcome() turns a refusal into a marked line, so a
 * single table covers both. Fragments need no root element or namespace declaration, because the
 * walk asks for neither.
 */
#include "attachments/docx.h"

#include <gtest/gtest.h>

#include "attachments/attachment.h"

using namespace zuvo;
using namespace zuvo::attachments;

namespace {

const std::string k_damaged = "This Word file could not be read (it may be damaged).";
// Two runs in one paragraph must join without a gap, and each closed paragraph adds one LF.
const std::string k_hello = "<w:document xmlns:w=\"w\"><w:body><w:p><w:r><w:t>Hello</w:t></w:r>"
                            "<w:r><w:t xml:space=\"preserve\"> world</w:t></w:r></w:p><w:p><w:r><w:t>Bye</w:t></w:r></w:p>"
                            "</w:body></w:document>";

// The leading "!" keeps a refusal from being mistaken for document text.
std::string outcome(const Result<std::string>& r)
{
    if (r.ok())
        return *r;
    return "!" + std::string(kind_word(kind_of(r.error()))) + ": " + r.error_text();
}

} // namespace

TEST(DocxXmlText, keeps_run_text_tabs_and_breaks_and_fails_on_broken_xml)
{
    const std::string error = "!unreadable: " + k_damaged;
    struct Case { const char* what; std::string xml; std::string text; };
    // A reference that is unknown or names no character vanishes without failing the document: in
    // the references row &nbsp;, &#X41; (capital X), &#; and &; add nothing, while &#x41; and
    // &#66; give A and B. A bare ampersand with no semicolon does fail, even outside run text.
    // Self-closed t and p add nothing, but a tab counts wherever it stands, paragraph properties
    // included. Unclosed elements are accepted; mismatched end tags are not.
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
    // The case's description is printed on failure, since many expected values are the same error
    // string.
    for (const auto& c : cases)
        EXPECT_EQ(outcome(docx_xml_text(c.xml)), c.text) << c.what;
}
