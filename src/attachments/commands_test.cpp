/*
 * Exercises the attachment commands from the outside: file-name header decoding as plain
 * functions, then pastes and paths sent through a command caller. The fixture builds an app and a
 * caller over the command table, with a shell script in place of the PDF reader. A paste travels
 * as a raw body with headers and a dropped-byte count, and a path travels as JSON arguments.
 * Answers are compared as exact JSON where key order or wording matters, and parsed where only
 * single values do.
 */
#include "attachments/commands.h"

#include <gtest/gtest.h>

#include "desktop/app.h"
#include "support/command_caller.h"

using namespace zuvo;
using namespace zuvo::attachments;
using namespace zuvo::desktop;

namespace {

// The PDF reader, standing in: proves a body reached it.
PdfExtractor pdf_stand_in() { return {"/bin/sh", {"-c", "cat >/dev/null; printf 'pdf text'"}}; }

class AttachmentCommands : public ::testing::Test {
protected:
    // With no headers the paste has no name. A non-zero `dropped` plays a body whose tail was
    // discarded before the command saw it.
    Answer paste(std::string bytes, std::map<std::string, std::string> headers = {}, std::uint64_t dropped = 0)
    {
        RawBody body;
        body.bytes = std::move(bytes);
        body.headers = std::move(headers);
        body.dropped = dropped;
        return m_caller.call_raw("attachment_from_bytes", std::move(body));
    }
    OrderedJson value(const Answer& a) { return OrderedJson::parse(a.json); }

    // Declared before m_caller, which is constructed from it; members are initialised in
    // declaration order.
    App m_app;
    test::CommandCaller m_caller {m_app, commands(pdf_stand_in())};
};

} // namespace

TEST(DecodeFileNameHeader, decodes_only_complete_escapes)
{
    struct Case { std::string header; std::string name; };
    // An escape counts only with two hex digits after the percent sign, so "50%2.txt" stays as it
    // is. A plus is literal, not a space. "%C3" decodes to a lone lead byte, which is not valid
    // UTF-8 and becomes U+FFFD.
    std::vector<Case> cases {
        {"Q3%20plan.pdf", "Q3 plan.pdf"},
        {"%E2%82%AC.txt", "\xE2\x82\xAC.txt"},
        {"100%.txt", "100%.txt"},
        {"50%2.txt", "50%2.txt"},
        {"ends%2", "ends%2"},
        {"%", "%"},
        {"%C3", "\xEF\xBF\xBD"},
        {"a+b%2Bc.txt", "a+b+c.txt"},
        {"%2e%2E", ".."},
        {"%zz%4", "%zz%4"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode_file_name_header(c.header), c.name) << c.header;
}

TEST(PastedFileName, uses_the_header_only_when_it_is_plain_visible_ascii)
{
    using Headers = std::map<std::string, std::string>;
    EXPECT_EQ(pasted_file_name({}), "attachment");
    EXPECT_EQ(pasted_file_name(Headers {{"x-file-name", "report%2Epdf"}}), "report.pdf");
    // Tab is the one control character let through; 0x1F, 0x7F and bytes above ASCII in the loop
    // below discard the whole header.
    EXPECT_EQ(pasted_file_name(Headers {{"x-file-name", "a\tb.txt"}}), "a\tb.txt");
    // A present but empty header stays empty here; the fallback name comes later, when the
    // attachment's name is cleaned.
    EXPECT_EQ(pasted_file_name(Headers {{"x-file-name", ""}}), "");
    for (std::string bad : {"caf\xC3\xA9.txt", "a\x7F.txt", "a\x1F.txt"})
        EXPECT_EQ(pasted_file_name(Headers {{"x-file-name", bad}}), "attachment") << bad;
}

TEST_F(AttachmentCommands, a_paste_answers_the_attachment_with_its_keys_in_order)
{
    auto plain = paste("hello");
    ASSERT_TRUE(plain.ok) << plain.json;
    EXPECT_EQ(plain.json, R"({"name":"attachment","type_label":"text","size_bytes":5,"text":"hello","truncated":false})");

    struct Case { std::string header; std::string bytes; std::string name; std::string label; std::string text; };
    std::vector<Case> cases {
        {"report%2Epdf", "%PDF-1.4 x", "report.pdf", "pdf", "pdf text"},
        {"a%2Fb.txt", "hi", "b.txt", "txt", "hi"},
        {"", "hi", "attachment", "text", "hi"},
        {"caf\xC3\xA9.md", "hi", "attachment", "text", "hi"},
    };
    for (const auto& c : cases) {
        auto answer = paste(c.bytes, {{"x-file-name", c.header}});
        ASSERT_TRUE(answer.ok) << c.header << ": " << answer.json;
        auto v = value(answer);
        EXPECT_EQ(v["name"], c.name) << c.header;
        EXPECT_EQ(v["type_label"], c.label) << c.header;
        EXPECT_EQ(v["text"], c.text) << c.header;
    }
}

TEST_F(AttachmentCommands, a_paste_is_refused_with_kind_and_message)
{
    // The explicit length keeps the NUL inside the string. Without a name there is no extension,
    // so the kind is "unsupported" and not "binary".
    auto binary = paste(std::string("a\0b", 3));
    EXPECT_FALSE(binary.ok);
    EXPECT_EQ(binary.json, R"({"kind":"unsupported","message":"This kind of file is not supported yet."})");

    // Bytes sent as JSON arguments instead of a raw body are refused.
    auto json = m_caller.call("attachment_from_bytes", R"({"bytes":"hello"})");
    EXPECT_FALSE(json.ok);
    EXPECT_EQ(json.json, R"({"kind":"unreadable","message":"The pasted file could not be read."})");

    // 5'242'880 is 5 * 1024 * 1024: exactly the limit passes, and one byte more is refused
    // although it still prints as 5.0 MB.
    EXPECT_TRUE(paste(std::string(5'242'880, 'a'), {{"x-file-name", "big.txt"}}).ok);
    auto over = paste(std::string(5'242'881, 'a'), {{"x-file-name", "big.txt"}});
    EXPECT_EQ(over.json, R"({"kind":"too-large","message":"This file is 5.0 MB; the limit is 5 MB per file."})");
    // The route keeps the first bytes of a longer body and counts the rest.
    auto cut = paste(std::string(k_raw_body_keep, 'a'), {}, 50u * 1024 * 1024 - k_raw_body_keep);
    // The reported size is kept plus dropped bytes, 50 MB here, not the length of what was kept.
    EXPECT_EQ(cut.json, R"({"kind":"too-large","message":"This file is 50.0 MB; the limit is 5 MB per file."})");
}

TEST_F(AttachmentCommands, a_path_that_is_missing_or_no_string_gets_the_framework_text)
{
    auto missing = m_caller.call("attachment_from_path", "{}");
    EXPECT_FALSE(missing.ok);
    // Argument errors are a bare JSON string, unlike the kind and message object of an attachment
    // refusal, so the answer is parsed before comparing.
    EXPECT_EQ(OrderedJson::parse(missing.json),
        "invalid args `path` for command `attachment_from_path`: command attachment_from_path missing required key path");
    auto number = m_caller.call("attachment_from_path", R"({"path":5})");
    EXPECT_FALSE(number.ok);
    EXPECT_TRUE(OrderedJson::parse(number.json).is_string()) << number.json;

    auto absent = m_caller.call("attachment_from_path", R"({"path":"/nonexistent/zuvo/a.txt"})");
    EXPECT_EQ(absent.json, R"({"kind":"unreadable","message":"This file could not be found."})");
}
